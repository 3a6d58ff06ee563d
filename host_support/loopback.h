// The loopback address and ports on it, for the host-side programs that
// talk to the reference client's signalling server (which listens on
// 127.0.0.1 only): the demo host, the benchmark and the tests.
#pragma once

#include <netinet/in.h>

#include <functional>

// 127.0.0.1:port.
sockaddr_in loopback_address(int port);

// A TCP socket bound (not listening) to 127.0.0.1 on a port the kernel
// picked, held by the caller: nobody else can take the port until it is
// closed, and connections to it are refused. -1 on failure; the port in
// *port.
int bound_loopback_socket(int* port);

// Calls start(port) with a port the kernel picked, and again with a new
// pick while a start fails because someone else took the port in the
// meantime (it no longer binds), at most attempts times. The port of the
// start that succeeded, or 0 (a start that failed on a free port is not
// tried again).
int start_on_free_loopback_port(const std::function<bool(int port)>& start, int attempts = 8);

// Whether 127.0.0.1:port can be bound now. A port left in TIME_WAIT by an
// earlier run counts as free (SO_REUSEADDR), as it does for a server.
bool loopback_port_is_free(int port);

// A TCP socket connected to 127.0.0.1:port (close-on-exec), or -1 when
// nothing accepts there.
int connect_loopback(int port);

// Whether something accepts connections on 127.0.0.1:port.
bool loopback_port_listens(int port);
