// Test support: a cpp-httplib server on 127.0.0.1 with a port chosen by the system,
// serving on its own thread for the life of the object, for tests that play the game
// service with routes of their own. Only test targets link it (halcyra_api_testing).
//
// Thread-compatible: set up the routes, then Start(); Stop() and the destructor join
// the serving thread.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>

namespace api::testing {

class StubServer {
 public:
  StubServer() = default;
  ~StubServer();
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;

  httplib::Server& Routes() { return server_; }

  // Binds, starts serving and waits until the server accepts connections.
  void Start();
  void Stop();
  std::string URL(const std::string& path = "/") const;

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace api::testing
