// Sanitizer settings every test binary starts with, so that running a test
// by hand behaves as under ctest. The environment's *SAN_OPTIONS still win.
// In a build without sanitizers nothing calls these.
//
// A binary that loads the reference client, and with it GLib and
// GStreamer, is compiled with CVCHAT_TEST_LOADS_GLIB: those libraries are
// built without sanitizers and without frame pointers, and get the
// settings marked for them.

#ifdef CVCHAT_TEST_LOADS_GLIB
// Only the slow unwinder gives leak reports through GLib their real
// stacks (and the leak suppression something to match).
#define CVCHAT_ASAN_UNWIND ":fast_unwind_on_malloc=0"
// The client library and the GLib and GStreamer it runs on are not
// instrumented (their futex locks are invisible to TSan), so what their
// code does through TSan's interceptors (memcpy, free, ...) is not judged;
// the binary's own threads and memory still are. gnutls comes in with
// libnice, which hashes its STUN messages with it. A thread that glibc
// starts on a finished thread's cached stack frees that thread's blocks of
// run-time loaded libraries' thread-locals (gnutls' among them), under
// glibc's own lock, which TSan does not see either.
#define CVCHAT_TSAN_SUPPRESSIONS                 \
  "race:_dl_deallocate_tls\n"                    \
  "called_from_lib:libcorvanewebrtc.so\n"        \
  "called_from_lib:libglib-2.0.so\n"             \
  "called_from_lib:libgobject-2.0.so\n"          \
  "called_from_lib:libgio-2.0.so\n"              \
  "called_from_lib:libgstreamer-1.0.so\n"        \
  "called_from_lib:libgstbase-1.0.so\n"          \
  "called_from_lib:libgstapp-1.0.so\n"           \
  "called_from_lib:libgstvideo-1.0.so\n"         \
  "called_from_lib:libgstrtp-1.0.so\n"           \
  "called_from_lib:libgstsdp-1.0.so\n"           \
  "called_from_lib:libgstwebrtc-1.0.so\n"        \
  "called_from_lib:libgstwebrtcnice-1.0.so\n"    \
  "called_from_lib:libgstcoreelements.so\n"      \
  "called_from_lib:libgstapp.so\n"               \
  "called_from_lib:libgstvideoconvertscale.so\n" \
  "called_from_lib:libgstvideoconvert.so\n"      \
  "called_from_lib:libgstvideotestsrc.so\n"      \
  "called_from_lib:libgstvpx.so\n"               \
  "called_from_lib:libvpx.so\n"                  \
  "called_from_lib:libgstrtp.so\n"               \
  "called_from_lib:libgstrtpmanager.so\n"        \
  "called_from_lib:libgstwebrtc.so\n"            \
  "called_from_lib:libgstnice.so\n"              \
  "called_from_lib:libnice.so\n"                 \
  "called_from_lib:libgnutls.so\n"               \
  "called_from_lib:libgstdtls.so\n"              \
  "called_from_lib:libgstsrtp.so\n"              \
  "called_from_lib:libsrtp2.so\n"                \
  "called_from_lib:libssl.so\n"                  \
  "called_from_lib:libcrypto.so\n"               \
  "called_from_lib:libsoup-3.0.so\n"             \
  "called_from_lib:liborc-0.4.so\n"
#else
#define CVCHAT_ASAN_UNWIND ""
// Mesa's llvmpipe tears its rasterizer threads down with a known benign
// report inside the driver; exactly those two frames are allowed.
#define CVCHAT_TSAN_SUPPRESSIONS     \
  "race_top:pthread_mutex_destroy\n" \
  "race_top:pthread_cond_destroy\n"
#endif

extern "C" {

// A test allocates an impossible image buffer and expects null back.
__attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "allocator_may_return_null=1:detect_leaks=1:abort_on_error=0" CVCHAT_ASAN_UNWIND;
}

#ifdef CVCHAT_TEST_LOADS_GLIB
// GLib allocates its process-wide tables in its library constructor when
// the client library first pulls it in; they live until exit by design.
__attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:_dl_init\n";
}
#endif

__attribute__((visibility("default"), used)) const char* __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1";
}

__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return CVCHAT_TSAN_SUPPRESSIONS;
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}
}
