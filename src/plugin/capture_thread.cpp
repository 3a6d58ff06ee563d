// The capture thread: off-screen context, client, then a loop that reads
// the host's texture back whenever frame_index allows and hands it on.
#include "client_internal.h"
#include "log.h"
#include "plugin_internal.h"

CorvaneWebRTCClient* webrtc_client = nullptr;

namespace {

// The frame table of a handle, or null when the library gave no client
// object or the object has no complete table: no call is ever made
// through a null pointer.
const FrameSinkOps* frame_sink_of(const CorvaneWebRTCClient* handle) {
  if (handle == nullptr || handle->client == nullptr) return nullptr;
  const FrameSinkOps* ops = static_cast<const CorvaneClientObject*>(handle->client)->frame_sink_ops;
  if (ops == nullptr || ops->set_frame_size == nullptr || ops->push_frame == nullptr) return nullptr;
  return ops;
}

void destroy_client() {
  CorvaneWebRTCClient_Destroy(webrtc_client);
  webrtc_client = nullptr;
}

// One read framebuffer serves every capture of the thread: generated at
// the first capture, deleted at teardown, so no GL object is made per frame.
void run_capture_loop(const FrameSinkOps* ops, GLuint* read_fbo) {
  const int32_t width = plugin.width;
  const int32_t height = plugin.height;
  bool stop = false;
  while (!stop) {
    pthread_mutex_lock(&plugin.mutex);
    stop = plugin.exit_requested;
    void* texture = plugin.texturePtr;
    pthread_mutex_unlock(&plugin.mutex);

    if (texture == nullptr) continue;
    // Relaxed atomic load: the host writes the counter from its own thread,
    // and the load must be made afresh on every pass.
    if (__atomic_load_n(&frame_index, __ATOMIC_RELAXED) % 300u != 0) continue;
    // A failed allocation starts no thread, but never read into nothing.
    uint8_t* buffer = plugin.image_buffer;
    if (buffer == nullptr) continue;

    if (*read_fbo == 0) glGenFramebuffers(1, read_fbo);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, *read_fbo);
    // For a GLES host the native texture pointer carries the GL name in its
    // low 32 bits.
    glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D,
                           static_cast<GLuint>(reinterpret_cast<uintptr_t>(texture)), 0);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, buffer);
    ops->push_frame(buffer, width, height);
  }
}

// Set-up, loop and teardown; each early return ends the thread.
void run_capture_thread() {
  // The first init's result is ignored on purpose: it makes the record
  // before the start line, and if it fails (logging its own line), the
  // checked init after the EGL set-up tries once more and decides.
  init_corvane_webrtc_client_callback();
  LOGD("%s start", "capture_thread_main");

  if (!init_egl()) return;

  if (!init_corvane_webrtc_client_callback()) {
    LOGD("%s, Insufficient memory", "capture_thread_main");
    release_egl();
    return;
  }

  webrtc_client = CorvaneWebRTCClient_Create(client_callback);
  const FrameSinkOps* ops = frame_sink_of(webrtc_client);
  if (ops == nullptr) {
    // A handle without a usable client still holds a library reference.
    LOGD("%s, Init WebRTC services fail", "capture_thread_main");
    destroy_client();
    release_egl();
    return;
  }

  ops->set_frame_size(plugin.width, plugin.height);
  GLuint read_fbo = 0;
  run_capture_loop(ops, &read_fbo);

  // The client goes before its callback record: it may read the record
  // until it has been destroyed.
  destroy_client();
  release_client_callback();
  if (read_fbo != 0) glDeleteFramebuffers(1, &read_fbo);
  release_egl();
  LOGD("%s exit", "capture_thread_main");
}

}  // namespace

void* capture_thread_main(void* /*unused*/) {
  enter_capture_thread();
  run_capture_thread();
  leave_capture_thread();
  return nullptr;
}
