// Serves an Api over HTTP with a pool of worker threads, one connection per worker
// at a time, keeping connections alive between requests.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "src/api.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}

namespace sim {

class HttpServer {
 public:
  HttpServer(Api& api, size_t worker_threads);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port; port 0 picks a free port. Returns the port bound.
  core::Result<int> Bind(const std::string& host, int port);
  // Accepts connections until Stop; call after Bind.
  void Serve();
  // Sends one request of each shape to the running server (see the comment in
  // http_server.cpp); call once Running() is true and before announcing the address.
  void WarmUp(const std::string& host, int port);
  void Stop();
  bool Running() const;

 private:
  void Respond(const httplib::Request& req, httplib::Response& res);

  Api& api_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace sim
