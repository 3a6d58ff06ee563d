// Where a branch meets the shared path. The one payloader serves every
// branch, and each peer numbers VP8 as its offer did (the answer must use
// the offer's number), so nothing a branch's peer wants may travel up the
// tee: the tee would intersect every branch's caps, and two peers with
// different numbers would leave the payloader no caps at all (not
// negotiated: the shared path stops, for every viewer, for good).
//
// At the branch's output the boundary answers the shared path's caps and
// accept-caps queries itself (the branch takes what the payloader makes),
// answers the peer's caps query with the stream as the peer gets it, and
// rewrites what flows down to the peer: its caps event and each packet's
// payload type. The packets are shared by every branch; a
// retagged one is a copy of its 12-byte header, the payload stays shared.
//
// The transport-wide sequence number extension is the same kind of
// thing: each viewer may give it its own ID, and its numbers count the
// packets on that viewer's transport, so the shared payloader cannot
// write it. The boundary adds the extension under the viewer's ID, and
// names it in the caps; the viewer's RTP session writes the numbers.
#pragma once

#include <gst/gst.h>

// Puts the boundary on pad (a branch's output). shared: the caps of the
// shared stream (the payloader's, with its payload type); its packets
// leave the boundary as payload type to, and, when twcc_extension_id is
// not 0, with the transport-wide extension under that ID.
void retag_payload_type(GstPad* pad, const GstCaps* shared, int to, int twcc_extension_id = 0);
