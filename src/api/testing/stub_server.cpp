/*
 * Serves HTTP on a background thread; the port is bound before that thread starts, so URL can name
 * it.
 */
#include "api/testing/stub_server.h"

namespace api::testing {

StubServer::~StubServer() { Stop(); }

void StubServer::Start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

void StubServer::Stop() {
  // Makes a second Stop, or one without Start, do nothing.
  if (!thread_.joinable()) return;
  server_.stop();
  thread_.join();
}

std::string StubServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace api::testing
