// Test helper: a cpp-httplib server on 127.0.0.1 with a port chosen by the system,
// serving on its own thread for the life of the object.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace api::testing {

class StubServer {
 public:
  StubServer() = default;
  ~StubServer() { Stop(); }
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  httplib::Server& Routes() { return server_; }

  // Binds, starts serving and waits until the server accepts connections.
  void Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace api::testing
