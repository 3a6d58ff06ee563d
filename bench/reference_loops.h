// The physical limits a capture is measured against, run on a worker
// thread of the benchmark: a bare read-back loop in a context that shares
// the host's objects, and a plain memcpy of one frame.
#pragma once

#include <EGL/egl.h>
#include <GLES3/gl3.h>

#include "frame_log.h"

struct LoopLength {
  double seconds;       // at least this long
  uint64_t min_frames;  // and at least this many frames
};

struct ReadbackRun {
  bool ok = false;           // the context was made and the reads raised no GL error
  uint64_t frames = 0;
  uint64_t allocations = 0;  // heap allocations on the loop's thread while it ran
};

// Binds the texture to a read framebuffer and reads width x height RGBA
// pixels into a malloc'd buffer, back to back, stamping each frame. The
// context and buffer are made before the first stamp.
ReadbackRun run_readback_loop(EGLContext share, GLuint texture, int width, int height,
                       const LoopLength& length, FrameLog* log);

// memcpy of width x height x 4 bytes between two malloc'd buffers.
void run_memcpy_loop(int width, int height, const LoopLength& length, FrameLog* log);
