// Test support: loopback connections and free ports, for the tests and the load drivers (no
// test framework in it).
#pragma once

namespace http::testing {

struct ConnectOptions {
  int timeout_ms = 0;        // bounds every read (SO_RCVTIMEO); 0: reads may wait for ever
  int receive_buffer = 0;    // SO_RCVBUF in bytes, set before connecting; 0: the system's
  bool nonblocking = false;  // a non-blocking socket whose connect may still be in progress
};

// A TCP socket connected (or, non-blocking, connecting) to 127.0.0.1:port, to be closed by the
// caller; -1 when the connection is refused or no socket can be had.
int ConnectLoopback(int port, ConnectOptions options = {});

// A port on the loopback interface that was free a moment ago; 0 when none could be had.
int FreePort();

}  // namespace http::testing
