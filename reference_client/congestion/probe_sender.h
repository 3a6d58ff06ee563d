// Which packets to send again as probes, and how many: while the estimate
// tests a line above the media (congestion/loss_based_control.h), each
// frame is followed by resends of its own packets, so many that media and
// probes together come to the probe's rate. Right behind the frame, so
// that a policer's bucket, refilled between frames, takes the frame first
// and drops only probes; and resends of what the viewer already has, so
// that a probe lost is nothing lost. Plain C++; times in microseconds on
// any monotonic clock, the same one for every call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>

struct ProbeSender {
  // The stream's last packets, the newest at next - 1.
  struct Sent {
    int32_t seq = -1;  // -1: none yet
    int size = 0;
  };
  std::array<Sent, 64> sent{};
  size_t sent_next = 0;
  // The sequence numbers last sent again as probes (-1: none), so that
  // their resends are told from those the viewer asked for.
  std::array<int32_t, 256> probed{};
  size_t probed_next = 0;
  int64_t frame_bytes = 0;
  int64_t frame_end_us = -1;
  // What the probes still owe (bytes; below 0 once a whole packet went
  // over it).
  double credit_bytes = 0;
  size_t cursor = 0;

  ProbeSender() { probed.fill(-1); }
};

// A packet of the stream on its way out.
void probe_sender_on_media(ProbeSender* p, uint16_t seq, int size_bytes);
// The last packet of a frame has gone: the sequence numbers to send again
// now, at most max of them into seqs (their count returned), for a probe
// rate of probe_bps (0: not probing).
size_t probe_sender_on_frame_end(ProbeSender* p, int64_t now_us, double probe_bps, uint16_t* seqs,
                                 size_t max);
// Whether a resend of this packet was one of the probes.
bool probe_sender_is_probe(const ProbeSender* p, uint16_t seq);
