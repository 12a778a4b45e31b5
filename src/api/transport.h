// Transport: plain HTTP(S) requests over libcurl, the ground the game client and the
// status fetch stand on. Each request has a whole-request time limit fixed when the
// transport is built, its body is read whole, and connections to a host are kept and
// reused by the requests that may safely be sent twice (HTTPRequest::Repeatable); any
// other request opens a connection of its own. A request ends early, with
// kErrRequestStopped, when its stop signal fires.
//
// Do may be called from any number of threads at once: each request takes a curl
// handle of its own from a small locked pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "api/http_response.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/stop.h"
#include "core/thread_annotations.h"

namespace api {

// The request's stop signal fired before the answer was complete: the system's common
// stop error, core::kErrStopped.
extern const core::Error& kErrRequestStopped;
// The whole-request time limit passed.
extern const core::Error kErrRequestTimeout;
// The request failed before any byte of it was sent (the host could not be resolved
// or the connection was never made), so the server cannot have acted on it. Found in
// the chain of such failures; any other failure may have reached the server.
extern const core::Error kErrNotSent;

struct HTTPRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // sent when not empty
  // Whether the server may act on this request twice without harm (a read, a dock).
  // One that may not always goes out on a connection of its own: libcurl resends a
  // request by itself when a reused connection closes before any answer byte, and the
  // server may have acted on the first copy. A repeatable one rides a kept connection.
  bool Repeatable = false;
};

// A request after checking that `url` is an absolute http or https URL.
core::Result<HTTPRequest> NewRequest(std::string method, std::string url, std::string body = "");

class Transport {
 public:
  static constexpr core::Duration kDefaultConnectTimeout = std::chrono::seconds(10);
  static constexpr size_t kDefaultMaxBody = size_t{64} << 20;

  // `timeout` bounds each whole request, connecting included; `connect_timeout` bounds
  // connecting alone (the smaller of the two applies); an answer body above `max_body`
  // bytes fails the request.
  explicit Transport(core::Duration timeout,
                     core::Duration connect_timeout = kDefaultConnectTimeout,
                     size_t max_body = kDefaultMaxBody);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the whole answer. Any status code is an answer; errors
  // are failures to get one: "<METHOD> <url>: <cause>", with "read response body: "
  // before the cause when the failure came after the answer's header.
  core::Result<HTTPResponsePtr> Do(std::stop_token stop, const HTTPRequest& request) EXCLUDES(mu_);

  // Connections opened so far, by every request of this transport; a request that
  // reused a kept connection opened none.
  uint64_t ConnectionsOpened() const { return connections_opened_.load(std::memory_order_relaxed); }

 private:
  struct Handle;
  std::unique_ptr<Handle> Take() EXCLUDES(mu_);
  void Give(std::unique_ptr<Handle> handle) EXCLUDES(mu_);

  // Constant after construction.
  const core::Duration timeout_;
  const core::Duration connect_timeout_;
  const size_t max_body_;

  std::atomic<uint64_t> connections_opened_{0};

  // Idle curl handles, each keeping its own live connections. Protected by mu_.
  core::Mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mu_);
};

}  // namespace api
