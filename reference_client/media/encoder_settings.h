// The vp8enc settings of the media path's two encodes, shared with the
// benchmark that measures what they cost.
#pragma once

// Both layers: real time, one frame in, one out, a keyframe at least
// every two seconds, at a constant rate (the target set apart).
constexpr const char* kEncoderSettings =
    "deadline=1 cpu-used=8 threads=1 end-usage=cbr lag-in-frames=0 keyframe-max-dist=60";

// The low layer besides: below what its picture needs at the coarsest
// quantizer (the grain scene at 640 x 480, about 450 kbit/s at 30 fps) it
// leaves frames out rather than overshoot the target: at a 300 kbit/s
// target it puts out 300 kbit/s at about 20 fps, where it put out 430 at
// 30 (the packets' headers still come on top of that). A second's
// buffer, half of it filled at the start, so that it starts dropping
// within a second of an overshoot; never a smaller picture in mid-stream.
// Not on the full layer: there, viewers of an unconstrained flat stream
// missed frames and saw torn ones.
constexpr const char* kLowLayerSettings =
    "dropframe-threshold=30 buffer-size=1000 buffer-initial-size=500 buffer-optimal-size=600"
    " resize-allowed=false";
