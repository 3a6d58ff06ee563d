// Sanitizer settings of this test binary. Unused in a build without them.
extern "C" {

// GLib and GStreamer are built without frame pointers: only the slow
// unwinder gives leak reports their real stacks (and the suppression
// below something to match).
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0:detect_leaks=1";
}

// GLib allocates its process-wide tables in its library constructor when
// the client library first pulls it in; they live until exit by design.
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

}
