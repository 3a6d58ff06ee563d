// A viewer may map VP8 to another payload type than the payloader's (the
// answer must use the offer's number). The branch then retags what flows
// to that viewer's webrtcbin: its caps and each packet's payload type.
// The packets are shared by every branch; a retagged one is a copy of its
// 12-byte header, the payload stays shared.
#pragma once

#include <gst/gst.h>

// Puts the retagging on pad (a branch's output) when payload_type differs
// from the one the packets carry.
void retag_payload_type(GstPad* pad, int from, int to);
