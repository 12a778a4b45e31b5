#include "src/http_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

namespace sim {
namespace {

// The library listens with a backlog of five connections, so a burst of clients
// connecting at once overflows it and some of them fail. This gives access to the
// listening socket to widen the backlog after binding.
class WideServer : public httplib::Server {
 public:
  void WidenBacklog(int backlog) { ::listen(svr_sock_, backlog); }
};

constexpr int kBacklog = 1024;

int PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// Shuts down the connection a request came on, so the client gets no answer at all.
// The library does not hand the socket to handlers; it is found among the process's
// descriptors by its two ports.
void DropConnection(const httplib::Request& req) {
  for (int fd = 0; fd < 65536; ++fd) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      if (errno == EBADF && fd > 4096) return;
      continue;
    }
    sockaddr_storage local{};
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (PortOf(peer) == req.remote_port && PortOf(local) == req.local_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

bool IsLoopback(const std::string& addr) {
  return addr.rfind("127.", 0) == 0 || addr == "::1" || addr.rfind("::ffff:127.", 0) == 0;
}

}  // namespace

HttpServer::HttpServer(Api& api, size_t worker_threads)
    : api_(api), server_(std::make_unique<WideServer>()) {
  server_->new_task_queue = [worker_threads] { return new httplib::ThreadPool(worker_threads); };
  server_->set_keep_alive_max_count(1000);
  server_->set_keep_alive_timeout(5);
  server_->set_payload_max_length(1 << 20);
  server_->set_tcp_nodelay(true);

  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Respond(req, res); };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Patch(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);

  // A POST that carries neither a Content-Length nor a chunked body has no body at
  // all; the library would wait for the connection to close to read one, so such
  // requests are answered before it tries.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    Respond(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });

  // Whatever the library refuses on its own (bad request line, unknown method,
  // oversized body) still answers JSON.
  server_->set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(Api::ErrorText(res.status), "application/json");
        return httplib::Server::HandlerResponse::Handled;
      }));
  server_->set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        res.status = 500;
        res.set_content(Api::ErrorText(500), "application/json");
      });
}

HttpServer::~HttpServer() = default;

void HttpServer::Respond(const httplib::Request& req, httplib::Response& res) {
  ApiRequest in;
  in.Method = req.method;
  in.Path = req.path;
  in.Query.insert(req.params.begin(), req.params.end());
  in.Authorization = req.get_header_value("Authorization");
  in.Body = req.body;
  in.FromLoopback = IsLoopback(req.remote_addr);
  ApiResponse out = api_.Handle(in);
  if (out.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(out.DelayMs));
  if (out.HangMs >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(out.HangMs));
    DropConnection(req);
    res.status = 500;
    res.set_header("Connection", "close");
    return;
  }
  res.status = out.Status;
  for (auto& [name, value] : out.Headers) res.set_header(name, value);
  res.set_content(out.Body, "application/json");
}

core::Result<int> HttpServer::Bind(const std::string& host, int port) {
  if (port == 0) {
    int bound = server_->bind_to_any_port(host);
    if (bound <= 0) return tl::unexpected(core::Errorf("cannot bind {}:0", host));
    static_cast<WideServer&>(*server_).WidenBacklog(kBacklog);
    return bound;
  }
  if (!server_->bind_to_port(host, port)) {
    return tl::unexpected(core::Errorf("cannot bind {}:{}", host, port));
  }
  static_cast<WideServer&>(*server_).WidenBacklog(kBacklog);
  return port;
}

void HttpServer::Serve() { server_->listen_after_bind(); }

// The HTTP library is a prebuilt shared object. Some of its internals are built lazily
// on first use, under guards that ThreadSanitizer cannot see in uninstrumented code,
// so the first requests racing on several workers show up as data races in sanitizer
// runs. Taking every request path once, before any client connects, builds them
// while nothing else runs.
void HttpServer::WarmUp(const std::string& host, int port) {
  std::string target = host == "0.0.0.0" ? "127.0.0.1" : host == "::" ? "::1" : host;
  httplib::Client client(target, port);
  client.set_keep_alive(true);
  client.Get("/_sim/ping");
  client.Post("/_sim/ping", "{}", "application/json");
  client.Post("/_sim/ping", "", "application/json");
  client.Patch("/_sim/ping", "{}", "application/json");
}

void HttpServer::Stop() { server_->stop(); }

bool HttpServer::Running() const { return server_->is_running(); }

}  // namespace sim
