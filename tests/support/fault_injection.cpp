/*
 * Turns the list in wrapped_calls.def into wrappers that can count, hold or fail a platform call
 * before it reaches the real function. A generated wrapper asks enter first; unless the call is to
 * fail, call_through makes the real call and passes its result to after, which keeps the live
 * object counts. Tests steer this through the faults functions, which share atomics with the
 * wrappers, while pauses also use one mutex and condition variable. Armed faults, counts and
 * redirections last until reset, so one scenario's settings reach the next without it.
 */
#include "fault_injection.h"

#include <GLES3/gl3.h>
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "corvane_webrtc_client.h"
#include "wait_until.h"

namespace {

using faults::Fault;
using faults::Fn;

constexpr int kCalls = static_cast<int>(Fn::kCount);
constexpr int index_of(Fn fn) { return static_cast<int>(fn); }

enum Threads { PLUGIN_THREADS, ANY_THREAD };

// A library that no search finds: an armed dlopen fails with the loader's
// own message.
constexpr const char* kNoSuchLibrary = "libcvchat-fault-injected-missing.so";

thread_local bool t_host_thread = false;
// Kept per thread because EGL's own error state is per thread: only the thread whose call was
// failed sees the injected code.
thread_local EGLint t_pending_error = EGL_SUCCESS;

std::atomic<int> g_armed[kCalls];
std::atomic<int> g_calls[kCalls];
std::atomic<int> g_contexts{0}, g_surfaces{0}, g_framebuffers{0};
std::atomic<EGLint> g_pbuffer_error{EGL_BAD_ALLOC};
std::atomic<bool> g_no_match{false};
std::atomic<size_t> g_malloc_size{0};
std::atomic<int> g_malloc_times{0};
std::atomic<uint64_t> g_passes{0};
std::atomic<pthread_mutex_t*> g_plugin_mutex{nullptr};
std::atomic<const char*> g_client_redirect{nullptr};

// Pauses: one pending request and one waiting call per function at most.
std::mutex g_pause_mutex;
std::condition_variable g_pause_cv;
bool g_pause_requested[kCalls] = {};
bool g_paused[kCalls] = {};
// Lets calls pass without the lock while nothing is paused or requested.
std::atomic<int> g_pause_activity{0};

// Expanded from the same list as Fn, in the same order, so an Fn value is a valid index here.
constexpr bool kGenerated[] = {
#define WRAP(...) true,
#define WRAP_BY_HAND(...) false,
#include "wrapped_calls.def"
#undef WRAP
#undef WRAP_BY_HAND
};

// Entries without a fault path expand to nothing, here and in Fault alike, so the two stay in step
// and a Fault value indexes its Fn.
constexpr Fn kFaultFn[] = {
#define WRAP(id, symbol, result, parameters, arguments, failure, threads) CVCHAT_IF_FAILS_##failure(Fn::id, )
#define WRAP_BY_HAND(id, symbol, result, parameters, failure, threads) CVCHAT_IF_FAILS_##failure(Fn::id, )
#include "wrapped_calls.def"
#undef WRAP
#undef WRAP_BY_HAND
};

void wait_if_paused(int i) {
  // Keeps the usual call off the mutex; pause raises this count before it sets the request.
  if (g_pause_activity.load() == 0) return;
  std::unique_lock<std::mutex> lock(g_pause_mutex);
  if (!g_pause_requested[i]) return;
  // The request is used up by the first call to arrive, so a second thread calling the same
  // function passes while the first is held.
  g_pause_requested[i] = false;
  g_paused[i] = true;
  g_pause_cv.notify_all();
  // Waiting releases the mutex, which lets wait_paused see the held call and resume clear the
  // flag.
  g_pause_cv.wait(lock, [i] { return !g_paused[i]; });
}

// Counts the call, holds it while it is paused; true when it is to fail.
bool enter(Fn fn, Threads threads) {
  if (t_host_thread && threads == PLUGIN_THREADS) return false;
  const int i = index_of(fn);
  // Counted before the pause, so calls(fn) already includes a call that is being held.
  g_calls[i].fetch_add(1);
  wait_if_paused(i);
  // Read after the pause, so a fault armed while the call is held still applies to it.
  int armed = g_armed[i].load();
  while (armed > 0) {
    // Takes one armed failure without going below zero. With 1 armed and two threads here, one
    // swaps 1 to 0 and fails; the other reloads 0 and goes through.
    if (g_armed[i].compare_exchange_weak(armed, armed - 1)) return true;
  }
  return false;
}

EGLSurface inject_pbuffer_error() {
  t_pending_error = g_pbuffer_error.load();
  return EGL_NO_SURFACE;
}

// Threads started through pthread_create run here first, so that the
// test can tell whether each of them is still listed by the kernel.
struct TrackedStart {
  void* (*start)(void*);
  void* arg;
};
std::mutex g_threads_mutex;
std::vector<pid_t> g_started_tids;

// Allocated on the heap because the new thread may read it after the creating call has returned;
// tracked_thread copies and deletes it.
TrackedStart* track(void* (*start)(void*), void* arg) { return new TrackedStart{start, arg}; }

void* tracked_thread(void* tracked) {
  const TrackedStart what = *static_cast<TrackedStart*>(tracked);
  delete static_cast<TrackedStart*>(tracked);
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    // The kernel's thread id is recorded, not the pthread_t, because it names the thread's entry
    // under /proc/self/task.
    g_started_tids.push_back(static_cast<pid_t>(syscall(SYS_gettid)));
  }
  return what.start(what.arg);
}

const char* redirected(const char* file) {
  const char* redirect = g_client_redirect.load();
  if (redirect != nullptr && file != nullptr && strcmp(file, CORVANE_LIBRARY_NAME) == 0) return redirect;
  return file;
}

// What a call does to the live counts once it has gone through. Calls
// without an overload here change nothing.
template <Fn F>
struct Tag {};
// Stands in for the result of a void call, which cannot be passed to after as an argument.
struct NoResult {};

// Fallback for calls that need no bookkeeping; overload resolution prefers the versions below that
// name one Fn.
template <Fn F, class R, class A>
void after(Tag<F>, const R&, const A&) {}
template <class A>
void after(Tag<Fn::kEglCreatePbufferSurface>, const EGLSurface& s, const A&) {
  if (s != EGL_NO_SURFACE && !t_host_thread) g_surfaces++;
}
template <class A>
void after(Tag<Fn::kEglCreateContext>, const EGLContext& c, const A&) {
  if (c != EGL_NO_CONTEXT && !t_host_thread) g_contexts++;
}
template <class A>
void after(Tag<Fn::kEglDestroyContext>, const EGLBoolean& ok, const A&) {
  if (ok && !t_host_thread) g_contexts--;
}
template <class A>
void after(Tag<Fn::kEglDestroySurface>, const EGLBoolean& ok, const A&) {
  if (ok && !t_host_thread) g_surfaces--;
}
// The first argument is the number of names, so generating 3 framebuffers adds 3, not 1.
template <class A>
void after(Tag<Fn::kGlGenFramebuffers>, const NoResult&, const A& args) {
  if (!t_host_thread) g_framebuffers += std::get<0>(args);
}
template <class A>
void after(Tag<Fn::kGlDeleteFramebuffers>, const NoResult&, const A& args) {
  if (!t_host_thread) g_framebuffers -= std::get<0>(args);
}

// The void case needs a branch of its own, since a void result cannot be stored. if constexpr
// drops the unused branch, so it need not compile for that call.
template <Fn F, class Call, class A>
auto call_through(Call call, const A& args) -> decltype(call()) {
  if constexpr (std::is_void<decltype(call())>::value) {
    call();
    after(Tag<F>{}, NoResult{}, args);
  } else {
    auto result = call();
    after(Tag<F>{}, result, args);
    return result;
  }
}

}  // namespace

namespace faults {
Fn fn_of(Fault fault) { return kFaultFn[static_cast<int>(fault)]; }
// Replaces what was left of an earlier arming instead of adding to it; 0 disarms.
void arm(Fault fault, int times) { g_armed[index_of(fn_of(fault))].store(times); }
void set_pbuffer_error(EGLint code) { g_pbuffer_error.store(code); }
void arm_choose_config_no_match() { g_no_match.store(true); }
void arm_malloc_size(size_t size, int times) {
  g_malloc_size.store(size);
  g_malloc_times.store(times);
}
void redirect_client_library(const char* path) { g_client_redirect.store(path); }

void pause(Fn fn) {
  if (!kGenerated[index_of(fn)]) {
    fprintf(stderr, "fault layer: call %d has a hand-written wrapper that cannot pause\n", index_of(fn));
    abort();
  }
  std::lock_guard<std::mutex> lock(g_pause_mutex);
  // The count rises once per function however often pause is repeated, and stays up from request
  // through hold, so the single decrement in resume balances it.
  if (!g_pause_requested[index_of(fn)] && !g_paused[index_of(fn)]) g_pause_activity++;
  g_pause_requested[index_of(fn)] = true;
}
bool wait_paused(Fn fn, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(g_pause_mutex);
  return g_pause_cv.wait_for(lock, timeout, [fn] { return g_paused[index_of(fn)]; });
}
// Also withdraws a request that no call has reached yet, and does nothing when the function is
// neither requested nor paused.
void resume(Fn fn) {
  std::lock_guard<std::mutex> lock(g_pause_mutex);
  if (g_pause_requested[index_of(fn)] || g_paused[index_of(fn)]) g_pause_activity--;
  g_pause_requested[index_of(fn)] = false;
  g_paused[index_of(fn)] = false;
  g_pause_cv.notify_all();
}

void reset() {
  for (auto& a : g_armed) a.store(0);
  for (auto& c : g_calls) c.store(0);
  g_contexts = 0;
  g_surfaces = 0;
  g_framebuffers = 0;
  g_pbuffer_error = EGL_BAD_ALLOC;
  g_no_match = false;
  g_malloc_size = 0;
  g_malloc_times = 0;
  g_passes = 0;
  g_client_redirect = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    g_started_tids.clear();
  }
  // Lets go of any call still held, so no thread stays blocked in a wrapper from an earlier
  // scenario.
  for (int i = 0; i < kCalls; ++i) resume(static_cast<Fn>(i));
}
int started_threads_alive() {
  std::vector<pid_t> tids;
  {
    std::lock_guard<std::mutex> lock(g_threads_mutex);
    // Copied so that the lock is not held during the file system checks, where it would block new
    // threads in tracked_thread.
    tids = g_started_tids;
  }
  int alive = 0;
  for (pid_t tid : tids) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%d", static_cast<int>(tid));
    alive += access(path, F_OK) == 0;
  }
  return alive;
}
bool wait_started_threads_gone(std::chrono::milliseconds timeout) {
  return wait_until([] { return started_threads_alive() == 0; }, timeout);
}
void mark_host_thread() { t_host_thread = true; }
void set_host_thread(bool host) { t_host_thread = host; }
int calls(Fn fn) { return g_calls[index_of(fn)].load(); }
bool wait_calls(Fn fn, int count, std::chrono::milliseconds timeout) {
  return wait_until([&] { return calls(fn) >= count; }, timeout, std::chrono::microseconds(200));
}
int live_egl_contexts() { return g_contexts.load(); }
int live_egl_surfaces() { return g_surfaces.load(); }
int live_framebuffers() { return g_framebuffers.load(); }
void count_passes_on(pthread_mutex_t* plugin_mutex) { g_plugin_mutex.store(plugin_mutex); }
uint64_t capture_passes() { return g_passes.load(); }
bool wait_passes(uint64_t count, std::chrono::milliseconds timeout) {
  return wait_until([&] { return g_passes.load() >= count; }, timeout, std::chrono::microseconds(200));
}
}  // namespace faults

extern "C" {

// The generated wrappers.
#define CVCHAT_FAILURE_FAILS(expression) expression
// For a call without a fault path the if body is empty, but enter still runs, so such calls are
// counted and can pause.
#define WRAP(id, symbol, result, parameters, arguments, failure, threads)                 \
  result __real_##symbol parameters;                                                      \
  result __wrap_##symbol parameters {                                                     \
    if (enter(Fn::id, threads)) {                                                         \
      CVCHAT_IF_FAILS_##failure(return CVCHAT_FAILURE_##failure;)                         \
    }                                                                                     \
    /* The arguments are evaluated once, for the call and its after-hook. */              \
    const auto args = std::make_tuple arguments;                                          \
    return call_through<Fn::id>([&] { return std::apply(__real_##symbol, args); }, args); \
  }
// Only declares the real function; the wrapper itself is written out below.
#define WRAP_BY_HAND(id, symbol, result, parameters, failure, threads) result __real_##symbol parameters;
#include "wrapped_calls.def"
#undef WRAP
#undef WRAP_BY_HAND

// The hand-written ones.
void* __wrap_malloc(size_t size) {
  // Size 0 means disarmed, so malloc(0) is never matched.
  if (size != 0 && size == g_malloc_size.load()) {
    int times = g_malloc_times.load();
    while (times > 0) {
      if (g_malloc_times.compare_exchange_weak(times, times - 1)) {
        errno = ENOMEM;
        return nullptr;
      }
    }
  }
  return __real_malloc(size);
}

int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
  // Relaxed order is enough because the passes are only counted; nothing else is published through
  // them.
  if (mutex == g_plugin_mutex.load(std::memory_order_relaxed) && !t_host_thread) {
    g_passes.fetch_add(1, std::memory_order_relaxed);
  }
  return __real_pthread_mutex_lock(mutex);
}

EGLBoolean __wrap_eglChooseConfig(EGLDisplay dpy, const EGLint* attribs, EGLConfig* configs, EGLint size,
                                  EGLint* count) {
  if (enter(Fn::kEglChooseConfig, PLUGIN_THREADS)) return EGL_FALSE;
  // The exchange clears the flag in the same step, so one arming affects a single call. Success
  // with a count of 0 is how EGL reports that no config matched.
  if (!t_host_thread && g_no_match.exchange(false)) {
    if (count) *count = 0;
    return EGL_TRUE;
  }
  return __real_eglChooseConfig(dpy, attribs, configs, size, count);
}

EGLint __wrap_eglGetError(void) {
  // An injected error is reported once and then cleared, as eglGetError does with a real one.
  if (t_pending_error != EGL_SUCCESS) {
    const EGLint e = t_pending_error;
    t_pending_error = EGL_SUCCESS;
    __real_eglGetError();  // clear whatever the real call left behind
    return e;
  }
  return __real_eglGetError();
}

}  // extern "C"

// The strong definition behind the weak declaration in fault_injection_hooks.h; in a binary
// without this layer that symbol is null and the hook does nothing.
extern "C" void cvchat_test_mark_host_thread() { faults::mark_host_thread(); }
