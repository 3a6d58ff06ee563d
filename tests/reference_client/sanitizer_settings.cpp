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

// ThreadSanitizer build: the client library and the GLib and GStreamer it
// runs on are not instrumented (their futex locks are invisible to TSan),
// so what their code does through TSan's interceptors (memcpy, free, ...)
// is not judged; this binary's own threads and memory still are.
__attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "called_from_lib:libcorvanewebrtc.so\n"
         "called_from_lib:libglib-2.0.so\n"
         "called_from_lib:libgobject-2.0.so\n"
         "called_from_lib:libgio-2.0.so\n"
         "called_from_lib:libgstreamer-1.0.so\n"
         "called_from_lib:libgstbase-1.0.so\n"
         "called_from_lib:libgstapp-1.0.so\n"
         "called_from_lib:libgstvideo-1.0.so\n"
         "called_from_lib:libgstrtp-1.0.so\n"
         "called_from_lib:libgstsdp-1.0.so\n"
         "called_from_lib:libgstwebrtc-1.0.so\n"
         "called_from_lib:libgstwebrtcnice-1.0.so\n"
         "called_from_lib:libgstcoreelements.so\n"
         "called_from_lib:libgstapp.so\n"
         "called_from_lib:libgstvideoconvertscale.so\n"
         "called_from_lib:libgstvideoconvert.so\n"
         "called_from_lib:libgstvpx.so\n"
         "called_from_lib:libvpx.so\n"
         "called_from_lib:libgstrtp.so\n"
         "called_from_lib:libgstrtpmanager.so\n"
         "called_from_lib:libgstwebrtc.so\n"
         "called_from_lib:libgstnice.so\n"
         "called_from_lib:libnice.so\n"
         "called_from_lib:libgstdtls.so\n"
         "called_from_lib:libgstsrtp.so\n"
         "called_from_lib:libsrtp2.so\n"
         "called_from_lib:libssl.so\n"
         "called_from_lib:libcrypto.so\n"
         "called_from_lib:libsoup-3.0.so\n"
         "called_from_lib:liborc-0.4.so\n";
}

__attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}

}
