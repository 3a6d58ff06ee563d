/*
 * Stands between the process and its allocators, mutex lock, GL calls and appsrc push: the
 * functions note a call, or delay it in the case of glReadPixels, and pass it on to the real one.
 * Thread-local flags set through counters tell which thread is calling, and the return address
 * tells whether plugin code is. Plugin figures stay at zero until locate_plugin_code has run, and
 * lock figures until watch_mutex has. The counters are not reset here, so the figure for one
 * window is the difference of two readings.
 */
#include "interposers.h"

#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <GLES3/gl3.h>

// glibc's own entry points behind malloc and friends; calling them avoids
// dlsym, which itself allocates, on the allocation path.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

// initial-exec: reading the flag inside malloc must not itself allocate
// (a dynamic TLS access may).
__attribute__((tls_model("initial-exec"))) thread_local bool t_capture_thread = false;
__attribute__((tls_model("initial-exec"))) thread_local bool t_reference_thread = false;

uint64_t g_capture_allocations = 0;
uint64_t g_plugin_allocations = 0;
uint64_t g_reference_allocations = 0;
uint64_t g_plugin_allocations_anywhere = 0;
// Half-open address range of the plugin's code. Both ends are zero until locate_plugin_code finds
// it, so no caller counts as the plugin before then.
uintptr_t g_plugin_begin = 0;
uintptr_t g_plugin_end = 0;
uint64_t g_framebuffers = 0;
uint64_t g_app_src_pushes = 0;
// Plain fields without atomics: set_slowdown has to be done before a capture thread starts reading
// back.
struct Slowdown {
  bool second_read;
  int wait_us;
};
Slowdown g_slowdown = {};
uint64_t g_watched_locks = 0;
pthread_mutex_t* g_watched_mutex = nullptr;
int64_t g_host_lock_ns = 0;

// Relaxed order is enough because each counter stands alone and no other data is published through
// it.
inline void add(uint64_t* counter, uint64_t n) { __atomic_fetch_add(counter, n, __ATOMIC_RELAXED); }
inline uint64_t load(const uint64_t* counter) { return __atomic_load_n(counter, __ATOMIC_RELAXED); }

inline bool in_plugin(uintptr_t caller) {
  return caller >= __atomic_load_n(&g_plugin_begin, __ATOMIC_RELAXED) &&
         caller < __atomic_load_n(&g_plugin_end, __ATOMIC_RELAXED);
}

// Out of line so that a debugger can break on capture-thread allocations.
__attribute__((noinline)) void capture_thread_allocated(uintptr_t caller) {
  // This runs inside the allocators, so nothing here may allocate: the flag is still set and the
  // call would recurse without end.
  add(&g_capture_allocations, 1);
  if (in_plugin(caller)) add(&g_plugin_allocations, 1);
}

// Always inlined into the allocators, so that the return address is the
// allocator's caller.
#define NOTE_ALLOCATION()                                                              \
  do {                                                                                 \
    const uintptr_t caller = reinterpret_cast<uintptr_t>(__builtin_return_address(0)); \
    if (t_capture_thread) capture_thread_allocated(caller);                            \
    if (in_plugin(caller)) add(&g_plugin_allocations_anywhere, 1);                     \
    if (t_reference_thread) add(&g_reference_allocations, 1);                          \
  } while (0)

// Resolved on first use: other libraries' constructors may lock a mutex
// before this binary's own constructors run.
template <typename Fn>
Fn next_symbol(Fn* slot, const char* name) {
  Fn fn = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
  if (fn == nullptr) {
    // RTLD_NEXT skips this binary's own definition, which would otherwise call itself. Two threads
    // may both find the slot empty; they then store the same address.
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    __atomic_store_n(slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

typedef int (*MutexLockFn)(pthread_mutex_t*);
typedef void (*GenFramebuffersFn)(GLsizei, GLuint*);
typedef void (*ReadPixelsFn)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
typedef int (*AppSrcPushFn)(void*, void*);
MutexLockFn g_real_mutex_lock = nullptr;
GenFramebuffersFn g_real_gen_framebuffers = nullptr;
ReadPixelsFn g_real_read_pixels = nullptr;
AppSrcPushFn g_real_app_src_push = nullptr;

int64_t monotonic_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int find_plugin_code(struct dl_phdr_info* object, size_t, void*) {
  const char* name = object->dlpi_name;
  const size_t len = name != nullptr ? strlen(name) : 0;
  static const char kPlugin[] = "libcvchat-lib.so";
  // Compares the end of the path only, so the directory does not matter. The length test comes
  // first because a shorter name would put the pointer before its start.
  if (len < sizeof kPlugin - 1 || strcmp(name + len - (sizeof kPlugin - 1), kPlugin) != 0) return 0;
  for (int i = 0; i < object->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = object->dlpi_phdr[i];
    // The executable load segment holds the code. With a load address of 0x70000000, p_vaddr
    // 0x1000 and p_memsz 0x500, the range is 0x70001000 up to but not including 0x70001500.
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X) != 0) {
      __atomic_store_n(&g_plugin_begin, object->dlpi_addr + ph.p_vaddr, __ATOMIC_RELAXED);
      __atomic_store_n(&g_plugin_end, object->dlpi_addr + ph.p_vaddr + ph.p_memsz, __ATOMIC_RELAXED);
      // A non-zero result stops dl_iterate_phdr and becomes its return value, which
      // locate_plugin_code reports as true.
      return 1;
    }
  }
  return 0;
}

}  // namespace

extern "C" {

// The note is taken before the call, so a failed allocation counts as well. It has to expand in
// the allocator itself, where the return address is still the caller's.
#define COUNTED(signature, call) \
  signature {                    \
    NOTE_ALLOCATION();           \
    return call;                 \
  }
COUNTED(void* malloc(size_t size), __libc_malloc(size))
COUNTED(void* calloc(size_t count, size_t size), __libc_calloc(count, size))
COUNTED(void* realloc(void* ptr, size_t size), __libc_realloc(ptr, size))
COUNTED(void* memalign(size_t alignment, size_t size), __libc_memalign(alignment, size))
COUNTED(void* aligned_alloc(size_t alignment, size_t size), __libc_memalign(alignment, size))
COUNTED(void* valloc(size_t size), __libc_valloc(size))
COUNTED(void* pvalloc(size_t size), __libc_pvalloc(size))

int posix_memalign(void** out, size_t alignment, size_t size) {
  NOTE_ALLOCATION();
  // A power of two shares no bit with the number below it: 16 & 15 is 0 and passes, 24 & 23 is 16
  // and gives EINVAL. On either error *out is left untouched.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

int pthread_mutex_lock(pthread_mutex_t* mutex) {
  // Noted before the real lock is taken, so the time is when a host thread asked for the mutex and
  // not when it got it after waiting. While nothing is watched the pointer is null and matches no
  // real mutex.
  if (mutex == __atomic_load_n(&g_watched_mutex, __ATOMIC_RELAXED)) {
    if (t_capture_thread) {
      add(&g_watched_locks, 1);
    } else {
      timespec ts;
      clock_gettime(CLOCK_MONOTONIC, &ts);
      __atomic_store_n(&g_host_lock_ns, static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec,
                       __ATOMIC_RELAXED);
    }
  }
  return next_symbol(&g_real_mutex_lock, "pthread_mutex_lock")(mutex);
}

GL_APICALL void GL_APIENTRY glGenFramebuffers(GLsizei n, GLuint* framebuffers) {
  // A negative n would turn into a huge unsigned count. The call is still forwarded, so GL reports
  // the error itself.
  if (n > 0) {
    add(&g_framebuffers, static_cast<uint64_t>(n));
  }
  next_symbol(&g_real_gen_framebuffers, "glGenFramebuffers")(n, framebuffers);
}

// A slowdown injected on the capture thread alone, to show that a
// comparison of runs sees it; the raw read-back loop is left as it is.
GL_APICALL void GL_APIENTRY glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format,
                                         GLenum type, void* pixels) {
  ReadPixelsFn real = next_symbol(&g_real_read_pixels, "glReadPixels");
  real(x, y, width, height, format, type, pixels);
  // The real read is already done, so the other threads get their pixels with no added delay.
  if (!t_capture_thread) return;
  if (g_slowdown.second_read) real(x, y, width, height, format, type, pixels);
  if (g_slowdown.wait_us > 0) {
    const int64_t until = monotonic_ns() + static_cast<int64_t>(g_slowdown.wait_us) * 1000;
    while (monotonic_ns() < until) {
    }
  }
}

// The reference client hands a frame it takes to its appsrc: counting the
// calls tells a taken frame from a dropped one. The client is loaded
// privately, so its GStreamer libraries are not behind this binary in the
// global scope: the real function is looked up in libgstapp itself.
int gst_app_src_push_buffer(void* appsrc, void* buffer) {
  AppSrcPushFn real = __atomic_load_n(&g_real_app_src_push, __ATOMIC_ACQUIRE);
  if (real == nullptr) {
    // RTLD_NOLOAD yields a handle only if the library is already loaded, so this never brings in a
    // second copy.
    void* gstapp = dlopen("libgstapp-1.0.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (gstapp != nullptr) real = reinterpret_cast<AppSrcPushFn>(dlsym(gstapp, "gst_app_src_push_buffer"));
    // Without the real function there is nothing to forward the buffer to.
    if (real == nullptr) abort();
    __atomic_store_n(&g_real_app_src_push, real, __ATOMIC_RELEASE);
  }
  add(&g_app_src_pushes, 1);
  return real(appsrc, buffer);
}

}  // extern "C"

namespace counters {
// The flag belongs to the calling thread and lasts as long as it does; a new capture thread has to
// be marked again.
void mark_capture_thread() { t_capture_thread = true; }
void mark_reference_thread() { t_reference_thread = true; }
bool locate_plugin_code() { return dl_iterate_phdr(find_plugin_code, nullptr) != 0; }
bool set_slowdown(const char* spec) {
  if (spec == nullptr || *spec == '\0' || strcmp(spec, "none") == 0) return true;
  if (strcmp(spec, "second-read") == 0) {
    g_slowdown.second_read = true;
    return true;
  }
  char* end = nullptr;
  if (strncmp(spec, "wait-", 5) == 0) {
    const long us = strtol(spec + 5, &end, 10);
    // For "wait-50us" strtol reads 50 and stops at "us". "wait-us" fails for lack of digits and
    // "wait-50ms" for its unit. The upper bound, a tenth of a second per read-back, also makes the
    // cast to int fit.
    if (end != spec + 5 && strcmp(end, "us") == 0 && us > 0 && us <= 100000) {
      g_slowdown.wait_us = static_cast<int>(us);
      return true;
    }
  }
  return false;
}
uint64_t app_src_pushes() { return load(&g_app_src_pushes); }
uint64_t capture_thread_allocations() { return load(&g_capture_allocations); }
uint64_t capture_thread_plugin_allocations() { return load(&g_plugin_allocations); }
uint64_t reference_thread_allocations() { return load(&g_reference_allocations); }
uint64_t plugin_allocations_anywhere() { return load(&g_plugin_allocations_anywhere); }
uint64_t framebuffers_generated() { return load(&g_framebuffers); }
// Passing null ends the watching; the count and the last time keep their values.
void watch_mutex(pthread_mutex_t* mutex) { __atomic_store_n(&g_watched_mutex, mutex, __ATOMIC_RELAXED); }
uint64_t capture_thread_watched_locks() { return load(&g_watched_locks); }
int64_t last_host_watched_lock_ns() { return __atomic_load_n(&g_host_lock_ns, __ATOMIC_RELAXED); }
}  // namespace counters
