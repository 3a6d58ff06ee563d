// Sanitizer settings every test binary starts with, so that running a test
// by hand behaves as under ctest. The environment's *SAN_OPTIONS still win.
// In a build without sanitizers nothing calls these.

extern "C" {

// A test allocates an impossible image buffer and expects null back.
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1:detect_leaks=1:abort_on_error=0";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1";
}

// Mesa's llvmpipe tears its rasterizer threads down with a known benign
// report inside the driver; exactly those two frames are allowed.
__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race_top:pthread_mutex_destroy\n"
         "race_top:pthread_cond_destroy\n";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

}
