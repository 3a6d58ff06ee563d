#include "render_thread.h"

#include <EGL/egl.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "cvchat_plugin.h"
#include "egl_config.h"
#include "scene.h"
#include "scene_layout.h"

namespace {

struct RenderContext {
  EGLDisplay display = EGL_NO_DISPLAY;
  EGLContext context = EGL_NO_CONTEXT;
};

bool make_context(RenderContext* rc) {
  rc->display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  if (rc->display == EGL_NO_DISPLAY || !eglInitialize(rc->display, nullptr, nullptr)) {
    fprintf(stderr, "cvchat-demo: no EGL display (EGL_PLATFORM=surfaceless needs Mesa's EGL)\n");
    return false;
  }
  eglBindAPI(EGL_OPENGL_ES_API);
  const EGLConfig config = choose_host_config(rc->display);
  if (config == nullptr) {
    fprintf(stderr, "cvchat-demo: no EGL config for GLES 3\n");
    return false;
  }
  const EGLint context_attribs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  rc->context = eglCreateContext(rc->display, config, EGL_NO_CONTEXT, context_attribs);
  if (rc->context == EGL_NO_CONTEXT) {
    fprintf(stderr, "cvchat-demo: cannot create a GLES 3 context (0x%x)\n", eglGetError());
    return false;
  }
  // Surfaceless: the scene goes to a texture, nothing is ever shown.
  if (!eglMakeCurrent(rc->display, EGL_NO_SURFACE, EGL_NO_SURFACE, rc->context)) {
    fprintf(stderr, "cvchat-demo: cannot make the context current (0x%x)\n", eglGetError());
    return false;
  }
  return true;
}

void release_context(RenderContext* rc) {
  if (rc->display == EGL_NO_DISPLAY) return;
  eglMakeCurrent(rc->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  if (rc->context != EGL_NO_CONTEXT) eglDestroyContext(rc->display, rc->context);
  eglReleaseThread();
  // The display stays initialised: the plugin's capture context was made
  // on it too, and terminating is the process's business at exit.
}

// What a careful host does so that a capture never reads a frame being
// drawn: it draws into a few textures in turn, and points the capture at a
// texture only once the frame in it is finished (its fence has signalled).
// The capture reads the texture it was given while the next frames go to
// the others. The first slot is the scene's own texture.
// The plugin tells the host nothing when a read-back is done, so the ring
// is the only bound: a capture pass must end before its texture comes
// round again. With three slots that was two frame times, and a capture
// thread descheduled on a loaded machine read the top of one frame and
// the bottom of the one drawn three frames later. Eight slots give a pass
// seven frame times (233 ms at 30 fps) for 35 MB of textures.
struct TextureRing {
  static constexpr int kSize = 8;
  GLuint textures[kSize] = {};
  GLuint framebuffers[kSize] = {};
  int next = 0;
};

void texture_ring_destroy(TextureRing* ring);

bool texture_ring_create(TextureRing* ring, GLuint texture, GLuint framebuffer, int width, int height) {
  *ring = TextureRing{};
  ring->textures[0] = texture;
  ring->framebuffers[0] = framebuffer;
  for (int i = 1; i < TextureRing::kSize; ++i) {
    glGenTextures(1, &ring->textures[i]);
    glBindTexture(GL_TEXTURE_2D, ring->textures[i]);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    glGenFramebuffers(1, &ring->framebuffers[i]);
    glBindFramebuffer(GL_FRAMEBUFFER, ring->framebuffers[i]);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, ring->textures[i], 0);
    const GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
      fprintf(stderr, "cvchat-demo: a framebuffer of the texture ring is incomplete (0x%x)\n", status);
      texture_ring_destroy(ring);
      return false;
    }
  }
  return true;
}

int texture_ring_advance(TextureRing* ring) {
  const int slot = ring->next;
  ring->next = (ring->next + 1) % TextureRing::kSize;
  return slot;
}

void texture_ring_finish_frame() {
  GLsync fence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (fence == nullptr) {
    glFinish();
    return;
  }
  glClientWaitSync(fence, GL_SYNC_FLUSH_COMMANDS_BIT, 1000000000ull);
  glDeleteSync(fence);
}

void texture_ring_destroy(TextureRing* ring) {
  for (int i = 1; i < TextureRing::kSize; ++i) {
    if (ring->framebuffers[i] != 0) glDeleteFramebuffers(1, &ring->framebuffers[i]);
    if (ring->textures[i] != 0) glDeleteTextures(1, &ring->textures[i]);
    ring->framebuffers[i] = ring->textures[i] = 0;
  }
}

void report_phase(RenderThread* rt, int phase) {
  std::lock_guard<std::mutex> lock(rt->mutex);
  rt->phase = phase;
  rt->started.notify_all();
}

void add_ns(timespec* t, long ns) {
  t->tv_nsec += ns;
  while (t->tv_nsec >= 1000000000L) {
    t->tv_nsec -= 1000000000L;
    t->tv_sec += 1;
  }
}

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

void render_main(RenderThread* rt) {
  pthread_setname_np(pthread_self(), "cvchat-render");
  RenderContext rc;
  Scene scene;
  TextureRing ring;
  if (!make_context(&rc) || !scene_create(&scene, rt->scene_style)) {
    release_context(&rc);
    report_phase(rt, -1);
    return;
  }
  if (!texture_ring_create(&ring, scene.texture, scene.framebuffer, scene::kWidth, scene::kHeight)) {
    scene_destroy(&scene);
    release_context(&rc);
    report_phase(rt, -1);
    return;
  }

  const long period_ns = 1000000000L / rt->fps;
  timespec next;
  clock_gettime(CLOCK_MONOTONIC, &next);
  uint64_t frame = 0;
  while (!rt->stop.load()) {
    Scene target = scene;
    const int slot = texture_ring_advance(&ring);
    target.framebuffer = ring.framebuffers[slot];
    if (frame < rt->render_start_capacity) {
      timespec start;
      clock_gettime(CLOCK_REALTIME, &start);
      rt->render_start_ns[frame] = static_cast<int64_t>(start.tv_sec) * 1000000000 + start.tv_nsec;
    }
    scene_draw(&target, frame);
    // Finished before the capture context, which shares the texture, may
    // read it; only then is it the one to capture.
    texture_ring_finish_frame();
    SetCaptureTexture(reinterpret_cast<void*>(static_cast<uintptr_t>(ring.textures[slot])));
    ++frame;
    rt->frames_rendered.store(frame);
    if (rt->cadence == Cadence::kPerFrame) __atomic_store_n(&frame_index, frame, __ATOMIC_RELAXED);

    if (frame == 1) {
      // As Unity does: the texture's native pointer first (above), then
      // the plugin's rendering event, on the thread whose context owns it.
      CvchatRenderingEvent event = InitCaptureCtx();
      event(0);
      report_phase(rt, 1);
    }

    add_ns(&next, period_ns);
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (later(now, next)) {
      // Behind by a whole frame or more: start the schedule again from now
      // instead of rendering a burst.
      next = now;
    } else {
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }
  texture_ring_destroy(&ring);
  scene_destroy(&scene);
  release_context(&rc);
}

}  // namespace

bool render_thread_start(RenderThread* rt) {
  rt->stop.store(false);
  rt->frames_rendered.store(0);
  rt->phase = 0;  // no thread of its own runs now
  rt->thread = std::thread(render_main, rt);
  std::unique_lock<std::mutex> lock(rt->mutex);
  rt->started.wait(lock, [rt] { return rt->phase != 0; });
  if (rt->phase < 0) {
    lock.unlock();
    rt->thread.join();
    return false;
  }
  return true;
}

void render_thread_stop(RenderThread* rt) {
  rt->stop.store(true);
  if (rt->thread.joinable()) rt->thread.join();
}
