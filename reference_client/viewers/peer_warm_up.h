// The first WebRTC peer of a process pays for more than its own set-up:
// loading the WebRTC, DTLS, SRTP and ICE plugins, and generating the DTLS
// certificate that every later peer shares (an RSA key, a few hundred ms).
// Done once at create, on a thread of its own, the first viewer is
// answered about as fast as the next ones.
#pragma once

#include <thread>

// Starts the warm-up; join the thread before the library can go away.
std::thread peer_warm_up_start();
