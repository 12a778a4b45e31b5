#include "api/transport.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "api/testing/stub_server.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// Holds slow handlers until the test lets them go, so no test waits on a real sleep.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    // Test threads and handlers sleep on the same condition variable with different predicates, so
    // waking just one could pick a handler and leave WaitForWaiters asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // The count of arrivals never goes down, so a handler whose client has already given up still
  // counts.
  void WaitForWaiters(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.Routes();
    r.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Answer", "42");
      res.set_content(std::string(1 << 20, 'k'), "text/plain");
    });
    r.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":{"code":404}})", "application/json");
    });
    r.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_content(req.method + " " + req.get_header_value("Authorization") + " " + req.body,
                      "text/plain");
    });
    auto port = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ports_.insert(req.remote_port);
      res.set_content("ok", "text/plain");
    };
    r.Get("/port", port);
    r.Post("/port", port);
    r.Patch("/port", port);
    r.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      gate_.Wait();
      res.set_content("late", "text/plain");
    });
    server_.Start();
  }
  void TearDown() override {
    gate_.Open();
    server_.Stop();
  }

  Gate gate_;
  std::mutex mu_;
  std::set<int> ports_;
  // Declared last so that it is destroyed first, while the gate, mutex and set its handlers use
  // still exist.
  testing::StubServer server_;
};

TEST_F(TransportTest, ReadsTheWholeAnswerAndTreatsEveryStatusAsAnAnswer) {
  Transport t(5s);
  auto big = t.Do({}, *NewRequest("GET", server_.URL("/big")));
  ASSERT_TRUE(big) << big.error().Message();
  EXPECT_EQ((*big)->StatusCode, 200);
  EXPECT_EQ((*big)->Status, "200 OK");
  EXPECT_EQ((*big)->Body.size(), size_t{1} << 20);
  EXPECT_EQ((*big)->Header("x-answer"), "42");

  auto missing = t.Do({}, *NewRequest("GET", server_.URL("/missing")));
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->StatusCode, 404);
  EXPECT_EQ((*missing)->Body, R"({"error":{"code":404}})");

  HTTPRequest post = *NewRequest("POST", server_.URL("/echo"), R"({"a":1})");
  post.Headers.emplace_back("Authorization", "Bearer t0k");
  auto echoed = t.Do({}, post);
  ASSERT_TRUE(echoed);
  EXPECT_EQ((*echoed)->StatusCode, 201);
  EXPECT_EQ((*echoed)->Body, R"(POST Bearer t0k {"a":1})");
}

// Requests that may be repeated ride one kept connection, whatever their method; each
// one that may not opens a connection of its own (and leaves it for the next
// repeatable one to reuse).
TEST_F(TransportTest, OnlyRepeatableRequestsReuseTheConnection) {
  auto request = [&](const char* method, bool repeatable) {
    HTTPRequest r =
        *NewRequest(method, server_.URL("/port"), method == std::string("GET") ? "" : "{}");
    r.Repeatable = repeatable;
    return r;
  };
  auto ports = [&] {
    std::lock_guard lock(mu_);
    size_t n = ports_.size();
    ports_.clear();
    return n;
  };
  Transport t(5s);
  for (const char* method : {"GET", "POST", "PATCH", "GET"}) {
    ASSERT_TRUE(t.Do({}, request(method, true))) << method;
  }
  EXPECT_EQ(ports(), 1u);
  EXPECT_EQ(t.ConnectionsOpened(), 1u);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(t.Do({}, request("POST", false)));
  EXPECT_EQ(ports(), 3u);
  EXPECT_EQ(t.ConnectionsOpened(), 4u);

  ASSERT_TRUE(t.Do({}, request("GET", true)));
  EXPECT_EQ(t.ConnectionsOpened(), 4u);
  // A request that says nothing is taken as one that must not be sent twice.
  ASSERT_TRUE(t.Do({}, *NewRequest("GET", server_.URL("/port"))));
  EXPECT_EQ(t.ConnectionsOpened(), 5u);
}

TEST_F(TransportTest, TimeLimitAndStopSignalEndTheRequest) {
  Transport t(200ms);
  auto late = t.Do({}, *NewRequest("GET", server_.URL("/slow")));
  ASSERT_FALSE(late);
  EXPECT_TRUE(core::Is(late.error(), kErrRequestTimeout)) << late.error().Message();
  EXPECT_EQ(late.error().Message(),
            "GET " + server_.URL("/slow") + ": request time limit exceeded");

  Transport patient(60s);
  std::stop_source stop;
  std::thread canceller([&] {
    gate_.WaitForWaiters(2);  // the timed-out request's handler is the first
    stop.request_stop();
  });
  auto stopped = patient.Do(stop.get_token(), *NewRequest("GET", server_.URL("/slow")));
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a
  // joinable std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(core::Is(stopped.error(), kErrRequestStopped)) << stopped.error().Message();
}

TEST(TransportErrorsTest, BadAddressesFail) {
  for (const char* url : {"not a url", "ftp://127.0.0.1/", "/relative"}) {
    auto r = NewRequest("GET", url);
    EXPECT_FALSE(r) << url;
  }
  Transport t(5s);
  auto refused = t.Do({}, *NewRequest("GET", "http://127.0.0.1:1/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message().rfind("GET http://127.0.0.1:1/: ", 0), 0u)
      << refused.error().Message();
}

// A connection that was never made cannot have carried the request. (A request whose
// answer is lost after it went out is the case of APostWhoseAnswerIsLostIsSentOnce.)
TEST(TransportErrorsTest, AFailureBeforeSendingIsMarkedNotSent) {
  Transport t(5s);
  auto refused = t.Do({}, *NewRequest("POST", "http://127.0.0.1:1/buy", "{}"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(core::Is(refused.error(), kErrNotSent)) << refused.error().Message();
}

// Answers every GET with "ok" on a kept-alive connection; reads a POST and closes the
// connection without answering it. Counts the POSTs it has read. One thread per
// connection, so a kept-alive one does not hold up the next.
class DroppingServer {
 public:
  DroppingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The zeroed address asks for port 0, so the system picks a free one and getsockname reads it
    // back. On failure port_ stays 0, which the test checks before connecting.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int conn = ::accept(fd_, nullptr, nullptr);
        if (conn < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(conn);
        serving_.emplace_back([this, conn] { Serve(conn); });
      }
    });
  }
  // Once the listener is shut down and the acceptor joined, no connection can be added. Shutting
  // each connection down wakes its blocked read so its thread can be joined; descriptors are
  // closed only after that, as a closed number could be reused while a thread still reads from it.
  // Serve never takes mu_, so joining under the lock cannot deadlock.
  ~DroppingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (int conn : conns_) ::shutdown(conn, SHUT_RDWR);
    for (auto& t : serving_) t.join();
    for (int conn : conns_) ::close(conn);
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Posts() const { return posts_.load(); }

 private:
  void Serve(int conn) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(conn, buf, sizeof buf);
      if (n <= 0) return;
      if (std::string_view(buf, n).rfind("POST", 0) == 0) {
        // Counted before the connection is cut, so the count is already right when the client sees
        // the failure. The descriptor itself is left for the destructor to close.
        posts_.fetch_add(1);
        ::shutdown(conn, SHUT_RDWR);
        return;
      }
      const std::string_view ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
      if (::write(conn, ok.data(), ok.size()) < 0) return;
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> posts_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> serving_;
};

// A POST whose connection closes before the answer may have been acted on: it must come
// back as a failure, never be sent again by the transport itself, even when it went out
// on a kept-alive connection (on which libcurl would otherwise resend it).
TEST(TransportErrorsTest, APostWhoseAnswerIsLostIsSentOnce) {
  DroppingServer server;
  ASSERT_GT(server.Port(), 0);
  Transport t(5s);
  const std::string base = fmt::format("http://127.0.0.1:{}", server.Port());
  // Leaves a live connection idle in the transport, so the POST below can go out on a reused one.
  auto got = t.Do({}, *NewRequest("GET", base + "/agent"));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Body, "ok");
  auto dropped = t.Do({}, *NewRequest("POST", base + "/buy", "{}"));
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(core::Is(dropped.error(), kErrNotSent)) << dropped.error().Message();
  // A silent resend would make this 2.
  EXPECT_EQ(server.Posts(), 1);
}

}  // namespace
}  // namespace api
