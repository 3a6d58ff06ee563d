// Ending a connected peer's session so that the peer sees it at once,
// instead of after its own timeouts (ICE consent, 30 s): an RTCP BYE for
// the stream's source (RFC 3550 6.6), then the DTLS close_notify alert,
// which WebRTC stacks take as the end of the connection (the browser's
// DTLS transport goes "closed").
//
// webrtcbin does neither by itself when it is stopped: rtpsession sends
// its BYE only on end of stream, and the DTLS close_notify only leaves
// when the DTLS element's own input (the data channel's) ends. So the
// goodbye ends both inputs, waits for the BYE to be out, and leaves the
// alert a moment to be sent.
// Control thread only.
#pragma once

#include <gst/gst.h>

// Starts the goodbye of webrtc, whose stream enters at sink; done(data)
// runs on the control thread once it is said (at most kGoodbyeBudgetMs).
constexpr guint kGoodbyeBudgetMs = 500;
void peer_say_goodbye(GMainContext* context, GstElement* webrtc, GstPad* sink, void (*done)(gpointer),
                      gpointer data);
