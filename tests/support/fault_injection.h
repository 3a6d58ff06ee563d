// Link-time interposition (ld --wrap) of the platform calls the plugin
// makes, for faults that real Mesa, libc and the loader cannot be made to
// show, and for pauses that hold a call until the test lets it go, so that
// a scenario can open the window it needs. Every wrapper forwards to the
// real function unless a fault is armed. The calls are listed once, in
// wrapped_calls.def.
//
// EGL and GL calls made on threads marked as host threads (the harness's
// render thread, and the test's own thread where it asks) are never faulted
// and not counted, so those counts describe the plugin's capture thread and
// direct calls from plain worker threads. Thread calls are counted and
// faulted on every thread, and allocation faults match on size on every
// thread, because the plugin makes both on the host's render thread.
//
// The layer lives in the test executable. The plugin reaches it either by
// being linked into the same executable, or as the test build of the
// shared library, linked with the same --wrap flags and leaving the
// wrappers to the executable.
#pragma once

#include <EGL/egl.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <chrono>

namespace faults {

// Every wrapped call.
enum class Fn {
#define WRAP(id, ...) id,
#define WRAP_BY_HAND(id, ...) id,
#include "wrapped_calls.def"
#undef WRAP
#undef WRAP_BY_HAND
  kCount
};

#define CVCHAT_KEEP(...) __VA_ARGS__
#define CVCHAT_DROP(...)
#define CVCHAT_IF_FAILS_FAILS(expression) CVCHAT_KEEP
#define CVCHAT_IF_FAILS_NO_FAULT CVCHAT_DROP

// The calls that have a fault path, and only those: arming a call without
// one does not compile.
enum class Fault {
#define WRAP(id, symbol, result, parameters, arguments, failure, threads) CVCHAT_IF_FAILS_##failure(id, )
#define WRAP_BY_HAND(id, symbol, result, parameters, failure, threads) CVCHAT_IF_FAILS_##failure(id, )
#include "wrapped_calls.def"
#undef WRAP
#undef WRAP_BY_HAND
};

// The wrapped call that a fault belongs to.
Fn fn_of(Fault fault);

// The next `times` calls (on non-host threads, for calls that skip host
// threads) fail.
void arm(Fault fault, int times = 1);
// The error that eglGetError reports after an injected pbuffer failure.
void set_pbuffer_error(EGLint code);
// eglChooseConfig succeeds but matches nothing.
void arm_choose_config_no_match();
// The next `times` allocations of exactly `size` bytes fail, on any thread.
void arm_malloc_size(size_t size, int times = 1);
// dlopen of the client library by its bare name opens `path` instead, with
// the caller's own flags, as if the loader's search had found that file.
// Null ends the redirection.
void redirect_client_library(const char* path);

// The next call of fn (from a thread it counts) waits inside its wrapper,
// before it calls through, until resume(fn). Only generated wrappers pause;
// pausing any other call aborts the test.
void pause(Fn fn);
// True once a call of fn is waiting, false when none came in time.
bool wait_paused(Fn fn, std::chrono::milliseconds timeout = std::chrono::seconds(20));
void resume(Fn fn);

void reset();
void mark_host_thread();
void set_host_thread(bool host);

// Calls counted so far. Allocations are not counted.
int calls(Fn fn);
// Waits until calls(fn) reaches count.
bool wait_calls(Fn fn, int count, std::chrono::milliseconds timeout = std::chrono::seconds(20));
// Threads started through pthread_create (since the last reset) that the
// kernel still lists: a joined thread leaves the list a moment after its
// join returns, so the second call waits for the count to reach zero.
int started_threads_alive();
bool wait_started_threads_gone(std::chrono::milliseconds timeout = std::chrono::seconds(5));
// Successful creations minus destructions, as seen from non-host threads.
int live_egl_contexts();
int live_egl_surfaces();
int live_framebuffers();

// Passes of the capture loop: locks of the plugin's mutex by non-host
// threads. The plugin's mutex is plugin.mutex wherever the plugin lives;
// tests that load the plugin as a library name theirs.
void count_passes_on(pthread_mutex_t* plugin_mutex);
uint64_t capture_passes();
bool wait_passes(uint64_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace faults
