/*
 * Runs captures through the plugin's exported functions and times them. The constructor hands over
 * the texture, start fires the event on the render thread, and stop calls ExitCapture on the
 * caller's own thread.
 */
#include "plugin_session.h"

#include "cvchat_plugin.h"
#include "frame_log.h"
#include "interposers.h"

PluginSession::PluginSession(HostHarness* host, GLuint texture)
    : host_(host), texture_pointer_(reinterpret_cast<void*>(static_cast<uintptr_t>(texture))) {
  SetCaptureTexture(texture_pointer_);
}

int64_t PluginSession::start() {
  plugin_frames().reset();
  CvchatRenderingEvent handler = InitCaptureCtx();
  int64_t took = 0;
  host_->run([&] {
    const int64_t t0 = now_ns();
    handler(0);
    took = now_ns() - t0;
  });
  return took;
}

std::vector<double> PluginSession::fire_ignored_events(int n) {
  // Sized beforehand, so that storing a result allocates nothing between timed calls.
  std::vector<double> took(static_cast<size_t>(n));
  CvchatRenderingEvent handler = InitCaptureCtx();
  host_->run([&] {
    for (double& t : took) {
      const int64_t t0 = now_ns();
      handler(0);
      t = static_cast<double>(now_ns() - t0);
    }
  });
  return took;
}

StopTiming PluginSession::stop() {
  StopTiming t;
  t.call_ns = now_ns();
  ExitCapture();
  t.return_ns = now_ns();
  // These values are left behind by the shutdown itself, so they are read only after ExitCapture
  // has returned.
  t.destroy_ns = last_client_destroy_ns();
  t.request_ns = counters::last_host_watched_lock_ns();
  t.frames = plugin_frames().count();
  return t;
}
