/*
 * Runs two bare loops as a yardstick for the plugin: one reads a texture back with glReadPixels,
 * the other copies a frame of the same size in memory. Each works on its own thread, which is
 * joined before the function returns, so the references captured by the lambda stay valid. Each
 * pass stamps the caller's FrameLog, and done ends the loop from that log's count and the time
 * elapsed.
 */
#include "reference_loops.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <thread>

#include "interposers.h"

namespace {

// Both limits must be reached. With 100 frames and 2 s, a fast loop at 100 frames after 1 s goes
// on to 2 s, and a slow one runs past 2 s until it has 100.
bool done(const FrameLog& log, int64_t start_ns, const LoopLength& length) {
  const uint64_t n = log.count();
  if (n < length.min_frames) return false;
  return now_ns() - start_ns >= static_cast<int64_t>(length.seconds * 1e9);
}

struct SharedContext {
  // The empty handles let the destructor release just what make managed to create before it
  // failed.
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLSurface surface = EGL_NO_SURFACE;
  EGLContext context = EGL_NO_CONTEXT;

  // The same config, pbuffer and context version as the plugin's own
  // capture context, so that the two loops differ in their code alone.
  bool make(EGLContext share, int width, int height) {
    display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) return false;
    const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_ES3_BIT, EGL_SURFACE_TYPE,
                                     EGL_PBUFFER_BIT, EGL_RED_SIZE, 8, EGL_GREEN_SIZE, 8,
                                     EGL_BLUE_SIZE, 8, EGL_ALPHA_SIZE, 8, EGL_STENCIL_SIZE, 8, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint n = 0;
    // eglChooseConfig also succeeds when nothing matches, so the count has to be checked as well.
    if (!eglChooseConfig(display, config_attribs, &config, 1, &n) || n != 1) return false;
    const EGLint pbuffer_attribs[] = {EGL_WIDTH, width, EGL_HEIGHT, height, EGL_NONE};
    surface = eglCreatePbufferSurface(display, config, pbuffer_attribs);
    const EGLint context_attribs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // Sharing makes the host's texture name usable in this context.
    context = eglCreateContext(display, config, share, context_attribs);
    return surface != EGL_NO_SURFACE && context != EGL_NO_CONTEXT &&
           eglMakeCurrent(display, surface, surface, context);
  }

  // The context is released from the thread first, because EGL puts off destroying one that is
  // still current. There is no eglTerminate: the default display is common to the whole process,
  // so that would also invalidate contexts made elsewhere on it.
  ~SharedContext() {
    if (display == EGL_NO_DISPLAY) return;
    eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    if (surface != EGL_NO_SURFACE) eglDestroySurface(display, surface);
    eglReleaseThread();
  }
};

}  // namespace

ReadbackRun run_readback_loop(EGLContext share, GLuint texture, int width, int height,
                              const LoopLength& length, FrameLog* log) {
  ReadbackRun run;
  std::thread worker([&] {
    // Runs on the worker itself, since it is this thread's allocations that the loop reports.
    counters::mark_reference_thread();
    SharedContext ctx;
    if (!ctx.make(share, width, height)) {
      fprintf(stderr, "bench: cannot make a context shared with the host's\n");
      return;
    }
    uint8_t* buffer = static_cast<uint8_t*>(malloc(static_cast<size_t>(width) * height * 4));
    if (buffer == nullptr) return;
    // Touches each page now, so that page faults do not land in the first read.
    memset(buffer, 0, static_cast<size_t>(width) * height * 4);
    GLuint fbo = 0;
    glGenFramebuffers(1, &fbo);
    // One untimed read so that the driver's first-use work is not a frame.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
    // The log, the allocation baseline and the start time are all taken after the setup and the
    // untimed read, which therefore count in none of them.
    log->reset();
    const uint64_t allocations0 = counters::reference_thread_allocations();
    const int64_t start = now_ns();
    // The test comes last, so at least one frame is stamped whatever the length. Binding and
    // attaching are repeated on purpose as part of each timed frame.
    do {
      glBindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
      glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
      glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
      log->stamp();
    } while (!done(*log, start, length));
    run.allocations = counters::reference_thread_allocations() - allocations0;
    run.frames = log->count();
    // GL keeps an error until it is asked for, so this one check also covers the setup and every
    // pass.
    run.ok = glGetError() == GL_NO_ERROR;

    // Needs the context still current; ctx is destroyed only when the lambda ends.
    glDeleteFramebuffers(1, &fbo);
    free(buffer);
  });
  worker.join();
  return run;
}

void run_memcpy_loop(int width, int height, const LoopLength& length, FrameLog* log) {
  std::thread worker([&] {
    const size_t size = static_cast<size_t>(width) * height * 4;
    uint8_t* src = static_cast<uint8_t*>(malloc(size));
    uint8_t* dst = static_cast<uint8_t*>(malloc(size));
    if (src == nullptr || dst == nullptr) {
      // free accepts null, so one path handles either allocation failing.
      free(src);
      free(dst);
      return;
    }
    // Writing both buffers maps their pages before the clock starts; source pages never written
    // could all share one zero page and make the copy look too cheap.
    memset(src, 0x5A, size);
    memset(dst, 0, size);
    log->reset();
    const int64_t start = now_ns();
    do {
      memcpy(dst, src, size);
      // The copy must really happen: the compiler may not drop it.
      asm volatile("" : : "r"(dst) : "memory");
      log->stamp();
    } while (!done(*log, start, length));
    free(src);
    free(dst);
  });
  worker.join();
}
