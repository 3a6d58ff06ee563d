// The vp8enc settings of the media path's two encodes, shared with the
// benchmark that measures what they cost.
#pragma once

// Both layers: real time, one frame in, one out, a keyframe at least
// every two seconds (the low layer: ten, below), at a constant rate (the
// target set apart). A buffer
// of 300 ms, half of it filled at the start, and at most 15 % over the
// target for a hard frame. When the target falls, libvpx keeps as many of
// the buffered bits as fit the new size and spends them over the new
// target: with vp8enc's own six seconds, an encoder whose target had
// fallen from 4 to 2.4 Mbit/s went on putting out 2.9 for two seconds;
// with a second's, one told 1.1 Mbit/s after 4 went on flooding a
// 1.5 Mbit/s link for 0.4 s more, and every frame of it was lost.
constexpr const char* kEncoderSettings =
    "deadline=1 cpu-used=8 threads=1 end-usage=cbr lag-in-frames=0 keyframe-max-dist=60"
    " buffer-size=300 buffer-initial-size=150 buffer-optimal-size=200 overshoot=15";

// The low layer besides: below what its picture needs at the coarsest
// quantizer (the grain scene at 640 x 480, about 450 kbit/s at 30 fps) it
// leaves frames out rather than overshoot the target (the packets'
// headers still come on top of it). With the short buffer it starts
// dropping within a few frames of an overshoot; never a smaller picture
// in mid-stream. Its temporal denoiser takes out some of what so low a
// rate cannot keep anyway: at a 290 kbit/s target, 22.6 fps of the grain
// scene with it at 3, 19.6 without (1 and 4 to 6 gain less; measured with
// cvchat-scene-bitrate). The full layer drops frames the same way only
// while a viewer holds its target below the maximum
// (kConstrainedDropThreshold; not in the first seconds after it resumes,
// rate/rate_control.cpp): unconstrained, viewers of a flat stream missed
// frames and saw torn ones.
// Its own keyframes only every ten seconds (a switch to it, a viewer's
// PLI and the end of a flood ask for one whenever needed): at its rates a
// keyframe takes three frames' share, and the frames it leaves out after
// one showed as a 0.2 s freeze every 3 to 4 s. Beside a free viewer at
// 0.3 Mbit/s the capped one decoded 20.5 and 22.2 fps with them ten
// seconds apart, 18.9 and 19.3 two seconds apart.
constexpr const char* kLowLayerSettings =
    "dropframe-threshold=30 resize-allowed=false noise-sensitivity=3 keyframe-max-dist=300";
constexpr int kConstrainedDropThreshold = 30;
