// Gate: the dashboard's front door. The HTTP workers of the server serve one connection
// each for as long as it stays open, so a stranger holding idle connections, or
// sending a request head a byte a second, could occupy every worker and leave the
// dashboard dead. The gate takes every connection on the public address on one event
// loop, where waiting costs a descriptor and a few KiB, and passes a request on to the
// workers only once its head has arrived whole:
//
// - the head (request line and headers) must arrive within a total deadline, however
//   it trickles in, and within kMaxHeadBytes; beyond either the connection is
//   answered 408 or 431 and closed;
// - only GET and HEAD are served (405 with "Allow: GET, HEAD" otherwise), and a
//   request that announces a body is refused with 413 before any of it is read;
// - each client address may hold a bounded number of connections, and all clients
//   together a bounded number more; a connection beyond either is closed at once.
//
// A request that passes is relayed to the workers' private socket with
// "Connection: close", and the answer is relayed back until the workers close it, so
// every answer ends its connection: an idle keep-alive connection never holds a
// worker. An event stream stays relayed for as long as it lasts.
//
// Thread-safe: Run blocks on one thread; Stop may be called from any other, also
// before Run. Once stopped, Run takes no more connections and returns when the
// answers already on their way have reached their clients (two seconds at most).
#pragma once

#include <atomic>
#include <string>

#include "core/clock.h"
#include "core/error.h"

namespace server {

// The request line and headers of one request, at most.
inline constexpr size_t kMaxHeadBytes = 8 * 1024;

struct GateOptions {
  // Time from the accept to the head's last byte.
  core::Duration RequestDeadline = std::chrono::seconds(10);
  // Connections one client address may hold at once.
  int MaxConnectionsPerClient = 256;
  // Connections all clients together may hold at once.
  int MaxConnections = 448;
  // The kernel's send buffer for each client connection; see Server.
  int SendBufferBytes = 64 * 1024;
};

class Gate {
 public:
  // `clock` is read for the deadlines, which are real waits on sockets: hand the
  // real clock.
  Gate(core::Clock& clock, GateOptions options);
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Binds and listens on `host`:`port` (port 0 picks a free one) and returns the
  // bound port. Errors read "<cause>" (the caller names the address).
  core::Result<int> Bind(const std::string& host, int port);

  // Serves connections, relaying requests to the unix socket at `upstream`, until Stop.
  // Closes every connection it holds before it returns.
  void Run(const std::string& upstream);

  void Stop();

 private:
  class Loop;

  core::Clock& clock_;
  const GateOptions options_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that Stop writes
};

}  // namespace server
