#include "server/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/mutex.h"
#include "core/stop.h"
#include "obs/testing/memory_output.h"

namespace server {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Waits, on the real clock, until `done` holds or a generous limit passes; the limit
// only keeps a broken server from hanging the run.
bool Eventually(const std::function<bool()>& done) {
  auto limit = std::chrono::steady_clock::now() + 20s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A plain HTTP/1.1 client on a raw socket, for event streams: it reads the head of
// the answer, then the chunked body message by message, and can vanish at any moment.
class RawClient {
 public:
  // A `receive_buffer` above zero shrinks the client's receive buffer to about that
  // many bytes, as a stalled browser's would be once full.
  RawClient(int port, const std::string& path, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect to port " << port << " failed";
      return;
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ADD_FAILURE() << "sending the request failed";
    }
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int LocalPort() const {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return -1;
    return ntohs(addr.sin_port);
  }

  // Reads the status line and the headers (names lower-cased). False on a short read.
  bool ReadHead() {
    size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    std::string head = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
    size_t pos = line_end;
    while (pos != std::string::npos && pos < head.size()) {
      size_t start = pos + 2;
      size_t next = head.find("\r\n", start);
      std::string line = head.substr(start, next == std::string::npos ? next : next - start);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(c));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      headers.emplace(name, value);
      pos = next;
    }
    return true;
  }

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }

  // The next message of the stream, through its blank line; nothing when the stream
  // ended or stalled.
  std::optional<std::string> NextMessage() {
    size_t end;
    while ((end = text_.find("\n\n")) == std::string::npos) {
      if (ended_ || !Fill()) return std::nullopt;
      Dechunk();
    }
    std::string message = text_.substr(0, end + 2);
    text_.erase(0, end + 2);
    return message;
  }

  // True once the server closed the chunked body properly.
  bool WaitForEnd() {
    while (!ended_) {
      if (!Fill()) return false;
      Dechunk();
    }
    return true;
  }

  // The body of an answer with a Content-Length.
  std::string ReadBody() {
    size_t length = std::stoul(Header("content-length"));
    while (raw_.size() < length) {
      if (!Fill()) break;
    }
    return raw_.substr(0, length);
  }

  int status = 0;
  std::multimap<std::string, std::string> headers;

 private:
  bool Fill() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    raw_.append(buf, static_cast<size_t>(n));
    return true;
  }

  void Dechunk() {
    for (;;) {
      size_t line_end = raw_.find("\r\n");
      if (line_end == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, line_end), nullptr, 16);
      if (raw_.size() < line_end + 2 + size + 2) return;
      if (size == 0) ended_ = true;
      text_ += raw_.substr(line_end + 2, size);
      raw_.erase(0, line_end + 2 + size + 2);
    }
  }

  int fd_ = -1;
  std::string raw_;   // bytes as received
  std::string text_;  // the body with the chunk framing removed
  bool ended_ = false;
};

// A state provider whose answer the test sets.
class FakeState {
 public:
  void Set(core::Result<FleetState> result) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    result_ = std::move(result);
  }
  StateProvider Provider() {
    return [this](std::stop_token) EXCLUDES(mu_) {
      core::MutexLock lock(mu_);
      return result_;
    };
  }

 private:
  core::Mutex mu_;
  core::Result<FleetState> result_ GUARDED_BY(mu_) = FleetState{};
};

ShipSnapshot Ship(const std::string& symbol) {
  return ShipSnapshot{symbol, "TRADER", "IDLE", "X1-A-1", 80, 100, 3, 40};
}

const core::EmbeddedFile kFiles[] = {
    {"assets/app.js", "console.log('app')"},
    {"favicon.svg", "<svg/>"},
    {"index.html", "<!doctype html><title>page</title>"},
};
const core::EmbeddedFS kTree(kFiles, 3);

constexpr auto kHeartbeatEvery = 5s;

// One server on a free loopback port, serving on its own thread, with a manual clock
// (so heartbeats come only when the test moves time) and a real bus.
class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    setenv("TZ", "UTC", 1);  // event times are written with the local zone offset
    tzset();
  }

  ~ServerTest() override { Stop(); }

  // The fake fleet state answers "/api/state" unless `with_state` is false; `providers`
  // serve the other data routes.
  void Start(bool with_state = true, std::optional<core::EmbeddedFS> files = kTree,
             Providers providers = {},
             ServerOptions options = {.HeartbeatInterval = kHeartbeatEvery}) {
    if (with_state) providers.State = state_.Provider();
    server_ =
        std::make_unique<Server>("127.0.0.1:0", bus_, files, std::move(providers), clock_, options);
    serving_ = std::thread([this] { result_ = server_->ListenAndServe(); });
    ASSERT_TRUE(Eventually([&] { return server_->Port() != 0; }));
  }

  void Stop() {
    if (!serving_.joinable()) return;
    server_->Shutdown();
    serving_.join();
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server_->Port());
    c.set_read_timeout(20, 0);
    return c;
  }

  // A stream that has its headers and its subscription.
  std::unique_ptr<RawClient> OpenStream() {
    auto s = std::make_unique<RawClient>(server_->Port(), "/api/events");
    if (!s->ReadHead()) ADD_FAILURE() << "no answer to the stream request";
    return s;
  }

  core::ManualClock clock_{core::TimePoint(1772366405s + 250ms)};
  events::EventBus bus_{clock_};
  FakeState state_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  std::optional<core::Result<void>> result_;
};

TEST_F(ServerTest, EveryPathThatNamesNoFileGetsTheIndexPage) {
  Start();
  struct Case {
    std::string Method, Path, Body, Type;
  };
  const std::string index = "<!doctype html><title>page</title>";
  for (const Case& c : std::vector<Case>{
           {"GET", "/", index, "text/html"},
           {"GET", "/index.html", index, "text/html"},
           {"GET", "/favicon.svg", "<svg/>", "image/svg+xml"},
           {"GET", "/assets/app.js", "console.log('app')", "text/javascript"},
           {"GET", "/fleet/S-1/details", index, "text/html"},
           {"GET", "/assets/", index, "text/html"},
           {"GET", "/api/stat", index, "text/html"},
       }) {
    SCOPED_TRACE(c.Method + " " + c.Path);
    auto cli = Client();
    auto res = cli.Get(c.Path.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.Body);
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr(c.Type));
  }
}

// A connection to the server from `source` (a loopback address). Sends `request`, then
// the pieces of `trickle` one by one, `gap` apart, for as long as the server takes
// them, and returns everything the server sent until it closed the connection.
std::string Exchange(int port, const std::string& request, const char* source = "127.0.0.1",
                     const std::string& trickle = "", std::chrono::milliseconds gap = 0ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    ADD_FAILURE() << "connect failed";
    return "";
  }
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  size_t next = 0;
  auto limit = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int wait = next < trickle.size() ? static_cast<int>(gap.count()) : 1000;
    int ready = ::poll(&p, 1, wait);
    if (ready > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    } else if (next < trickle.size()) {
      if (::send(fd, &trickle[next++], 1, MSG_NOSIGNAL) != 1) next = trickle.size();
    }
    if (std::chrono::steady_clock::now() > limit) {
      ADD_FAILURE() << "the server kept the connection open";
      break;
    }
  }
  ::close(fd);
  return got;
}

// Whatever a stranger sends, the dashboard answers it with a refusal and closes, and
// keeps answering everyone else.
TEST_F(ServerTest, RequestsItDoesNotServeAreRefusedAndTheStateStillAnswers) {
  Start(true, kTree, {}, {.HeartbeatInterval = kHeartbeatEvery, .RequestDeadline = 300ms});
  const std::string big_body(64 * 1024, 'x');
  std::string many_headers = "GET /api/state HTTP/1.1\r\n";
  for (int i = 0; i < 200; ++i)
    many_headers += fmt::format("X-Filler-{}: {}\r\n", i, big_body.substr(0, 80));
  struct Case {
    std::string Name;
    std::string Request;
    std::string Trickle;  // sent a byte every 50 ms after the request
    std::string Status;   // the answer's status line starts with this
    std::string Header;   // and it holds this header, when given
  };
  const Case cases[] = {
      {"a large POST body",
       "POST /api/state HTTP/1.1\r\nHost: x\r\nContent-Length: 209715200\r\n\r\n" + big_body, "",
       "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"PUT", "PUT /api/state HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "", "HTTP/1.1 405 ",
       "Allow: GET, HEAD\r\n"},
      {"DELETE", "DELETE / HTTP/1.1\r\n\r\n", "", "HTTP/1.1 405 ", "Allow: GET, HEAD\r\n"},
      {"a GET with a body", "GET /api/state HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", "",
       "HTTP/1.1 413 ", ""},
      {"a chunked GET", "GET /api/state HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "",
       "HTTP/1.1 413 ", ""},
      {"one oversized header",
       "GET /api/state HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", "",
       "HTTP/1.1 431 ", ""},
      {"too many headers", many_headers + "\r\n", "", "HTTP/1.1 431 ", ""},
      {"an oversized request line", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", "",
       "HTTP/1.1 431 ", ""},
      {"a malformed request line", "HELLO\r\n\r\n", "", "HTTP/1.1 400 ", ""},
      {"a connection that sends nothing", "", "", "HTTP/1.1 408 ", ""},
      // Each byte comes well within any per-read limit; the whole head does not.
      {"a head sent a byte at a time", "", "GET /api/state HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 408 ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string answer = Exchange(server_->Port(), c.Request, "127.0.0.1", c.Trickle, 50ms);
    EXPECT_EQ(answer.rfind(c.Status, 0), 0u) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    if (!c.Header.empty()) {
      EXPECT_NE(answer.find(c.Header), std::string::npos);
    }
    auto state = Client().Get("/api/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, 200);
  }
  // HEAD runs through GET and answers the head alone.
  std::string head = Exchange(server_->Port(), "HEAD /api/state HTTP/1.1\r\n\r\n");
  EXPECT_EQ(head.rfind("HTTP/1.1 200 ", 0), 0u) << head;
  EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
}

// One address holding its share of connections idle is refused more; another address
// is served all the while, and a freed place can be taken again.
TEST_F(ServerTest, ConnectionsAreLimitedPerClientAddress) {
  Start(
      true, kTree, {},
      {.HeartbeatInterval = kHeartbeatEvery, .RequestDeadline = 20s, .MaxConnectionsPerClient = 3});
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    held.push_back(fd);
  }
  // A fourth is closed unanswered; the gate may still be accepting the three.
  ASSERT_TRUE(Eventually(
      [&] { return Exchange(server_->Port(), "GET /api/state HTTP/1.1\r\n\r\n").empty(); }));
  std::string other = Exchange(server_->Port(), "GET /api/state HTTP/1.1\r\n\r\n", "127.0.0.2");
  EXPECT_EQ(other.rfind("HTTP/1.1 200 ", 0), 0u) << other;
  ::close(held.back());
  held.pop_back();
  EXPECT_TRUE(Eventually([&] {
    return Exchange(server_->Port(), "GET /api/state HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 ", 0) ==
           0;
  }));
  for (int fd : held) ::close(fd);
}

// The workers' socket lives in a private directory; one that a killed server left
// behind, and nobody listens on, goes when the next server starts. A fresh one, or one
// still served, stays.
TEST(ServerSocketDirTest, AbandonedDirectoriesOfKilledServersAreRemoved) {
  namespace fs = std::filesystem;
  const fs::path tmp =
      fs::temp_directory_path() / ("halcyra-sockdir-" + std::to_string(::getpid()));
  fs::create_directories(tmp);
  const char* old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.c_str(), 1);
  auto make = [&](const std::string& name, bool old) {
    fs::create_directory(tmp / name);
    // A socket file nobody listens on, as a killed server leaves it.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (tmp / name / "http.sock").string();
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    if (old) {
      fs::last_write_time(tmp / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
  };
  make("halcyra-dashboard-abandoned", true);
  make("halcyra-dashboard-starting", false);
  make("someone-else", true);

  core::ManualClock clock;
  events::EventBus bus(clock);
  Server first("127.0.0.1:0", bus, std::nullopt, {}, clock);
  std::thread serving([&] { (void)first.ListenAndServe(); });
  ASSERT_TRUE(Eventually([&] { return first.Port() != 0; }));
  EXPECT_FALSE(fs::exists(tmp / "halcyra-dashboard-abandoned"));
  EXPECT_TRUE(fs::exists(tmp / "halcyra-dashboard-starting"));
  EXPECT_TRUE(fs::exists(tmp / "someone-else"));
  // The live server's own directory, however old, is left alone by the next one.
  for (const auto& e : fs::directory_iterator(tmp)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  Server second("127.0.0.1:0", bus, std::nullopt, {}, clock);
  std::thread serving_too([&] { (void)second.ListenAndServe(); });
  ASSERT_TRUE(Eventually([&] { return second.Port() != 0; }));
  httplib::Client c("127.0.0.1", first.Port());
  auto res = c.Get("/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);  // no files: the first server still answers
  second.Shutdown();
  serving_too.join();
  first.Shutdown();
  serving.join();
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  fs::remove_all(tmp);
}

TEST_F(ServerTest, WithoutFilesOnlyTheApiAnswers) {
  Start(true, std::nullopt);
  auto cli = Client();
  auto page = cli.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 404);
  auto state = cli.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
}

TEST_F(ServerTest, StateIsTheFleetAsJsonWithNullRoutes) {
  state_.Set(
      FleetState{{Ship("S-1"), ShipSnapshot{"S-2", "MINER", "NAVIGATING", "X1-A-7", 5, 80, 40, 40}},
                 std::nullopt});
  Start();
  auto res = Client().Get("/api/state");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res->body,
            R"({"ships":[{"symbol":"S-1","role":"TRADER","status":"IDLE","waypoint":"X1-A-1",)"
            R"("fuel_current":80,"fuel_capacity":100,"cargo_used":3,"cargo_capacity":40},)"
            R"({"symbol":"S-2","role":"MINER","status":"NAVIGATING","waypoint":"X1-A-7",)"
            R"("fuel_current":5,"fuel_capacity":80,"cargo_used":40,"cargo_capacity":40}],)"
            R"("trade_routes":null})"
            "\n");

  state_.Set(FleetState{});
  auto empty = Client().Get("/api/state");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "{\"ships\":[],\"trade_routes\":null}\n");

  // Lanes a provider fills carry the traders working them; a lane nobody works, none.
  state_.Set(
      FleetState{{},
                 std::vector<RouteSnapshot>{{"X1-A-1", "X1-A-2", "COPPER", 40, {"S-1", "S-2"}},
                                            {"X1-A-3", "X1-A-2", "IRON", -2, {}}}});
  auto routes = Client().Get("/api/state");
  ASSERT_TRUE(routes);
  EXPECT_EQ(
      routes->body,
      R"({"ships":[],"trade_routes":[)"
      R"({"from":"X1-A-1","to":"X1-A-2","good":"COPPER","margin_per_unit":40,"ships":["S-1","S-2"]},)"
      R"({"from":"X1-A-3","to":"X1-A-2","good":"IRON","margin_per_unit":-2,"ships":[]}]})"
      "\n");
}

TEST_F(ServerTest, LearnerAnswersGetWithItsSummaryAndLatestEpisodes) {
  Start(/*with_state=*/false);
  auto before = Client().Get("/api/learner");  // no provider: the page
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "<!doctype html><title>page</title>");

  core::Mutex mu;
  core::Result<LearnerSnapshot> learner = LearnerSnapshot{0.2, 0, std::nullopt, {}};
  Stop();
  Start(/*with_state=*/false, kTree, {.Learner = [&](std::stop_token) {
          core::MutexLock lock(mu);
          return learner;
        }});
  auto fresh = Client().Get("/api/learner");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 200);
  EXPECT_EQ(fresh->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(fresh->body, R"({"epsilon":0.2,"episodes":0,"last_reward":null,"recent":[]})"
                         "\n");

  {
    core::MutexLock lock(mu);
    learner = LearnerSnapshot{
        0.5,
        21,
        -12.5,
        {{20, "A->B:COPPER", 900, 0.51, true, 90.5}, {21, "C->B:IRON", -12.5, 0.505, false, -3}}};
  }
  auto worked = Client().Get("/api/learner");
  ASSERT_TRUE(worked);
  EXPECT_EQ(worked->body, R"({"epsilon":0.5,"episodes":21,"last_reward":-12.5,"recent":[)"
                          R"({"number":20,"route_key":"A->B:COPPER","reward":900.0,"epsilon":0.51,)"
                          R"("was_exploit":true,"q_delta":90.5},)"
                          R"({"number":21,"route_key":"C->B:IRON","reward":-12.5,"epsilon":0.505,)"
                          R"("was_exploit":false,"q_delta":-3.0}]})"
                          "\n");

  auto post = Client().Post("/api/learner", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);

  {
    core::MutexLock lock(mu);
    learner = core::Fail("learner gone");
  }
  auto failed = Client().Get("/api/learner");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "failed to load learner");
}

TEST_F(ServerTest, ProviderErrorsAnswer500WithFixedTexts) {
  state_.Set(core::Fail("database is locked"));
  Start(true, kTree,
        {.Waypoints =
             [](std::stop_token) -> core::Result<std::optional<std::vector<WaypointSnapshot>>> {
          return core::Fail("no such table: waypoints");
        }});
  for (auto [path, text] : {std::pair{"/api/state", "failed to load state"},
                            std::pair{"/api/waypoints", "failed to load waypoints"}}) {
    SCOPED_TRACE(path);
    auto res = Client().Get(path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, text);
    EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/plain"));
  }
}

TEST_F(ServerTest, WaypointsAnswerOnlyWithAProviderAndAbsentListIsNull) {
  Start(/*with_state=*/false);
  auto before = Client().Get("/api/waypoints");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "<!doctype html><title>page</title>");
  auto state = Client().Get("/api/state");  // no state provider: the page as well
  ASSERT_TRUE(state);
  EXPECT_EQ(state->body, before->body);

  core::Mutex mu;
  std::optional<std::vector<WaypointSnapshot>> list;
  Stop();
  Start(/*with_state=*/false, kTree,
        {.Waypoints =
             [&](std::stop_token) -> core::Result<std::optional<std::vector<WaypointSnapshot>>> {
          core::MutexLock lock(mu);
          return list;
        }});
  auto none = Client().Get("/api/waypoints");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  EXPECT_EQ(none->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(none->body, "null\n");

  {
    core::MutexLock lock(mu);
    list = std::vector<WaypointSnapshot>{{"X1-A-1", "PLANET", -3, 7, true},
                                         {"X1-A-2", "ASTEROID", 10, 0, false}};
  }
  auto some = Client().Get("/api/waypoints");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->body,
            R"([{"symbol":"X1-A-1","type":"PLANET","x":-3,"y":7,"has_marketplace":true},)"
            R"({"symbol":"X1-A-2","type":"ASTEROID","x":10,"y":0,"has_marketplace":false}])"
            "\n");
}

TEST_F(ServerTest, MetricsAnswerOnlyWithAProviderWithItsContentType) {
  Start(/*with_state=*/false);
  auto before = Client().Get("/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->body, "<!doctype html><title>page</title>");

  std::atomic<bool> fail{false};
  Stop();
  Start(/*with_state=*/false, kTree, {.Metrics = [&](std::stop_token) -> core::Result<MetricsPage> {
          if (fail) return core::Fail("collector broke");
          return MetricsPage{"# TYPE up gauge\nup 1\n", "text/plain; version=0.0.4; charset=utf-8"};
        }});
  auto page = Client().Get("/metrics");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(page->body, "# TYPE up gauge\nup 1\n");

  fail = true;
  auto failed = Client().Get("/metrics");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body, "failed to collect metrics");
}

TEST_F(ServerTest, StreamOpensWithEventStreamHeaders) {
  Start();
  auto stream = OpenStream();
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->Header("content-type"), "text/event-stream");
  EXPECT_EQ(stream->Header("cache-control"), "no-cache");
  EXPECT_EQ(stream->Header("connection"), "close");
  EXPECT_EQ(stream->Header("x-accel-buffering"), "no");
  EXPECT_TRUE(bus_.HasSubscribers());  // subscribed before the headers went out
  EXPECT_EQ(server_->OpenStreams(), 1);
}

TEST_F(ServerTest, SnapshotOpensTheStreamOnlyWhenTheFleetHasShips) {
  struct Case {
    std::string Name;
    core::Result<FleetState> State;
    bool Snapshot;
  };
  Start();
  for (const Case& c : std::vector<Case>{
           {"three ships", FleetState{{Ship("S-1"), Ship("S-2"), Ship("S-3")}, std::nullopt}, true},
           {"no ships", FleetState{}, false},
           {"provider error", core::Fail("database is locked"), false},
       }) {
    SCOPED_TRACE(c.Name);
    state_.Set(c.State);
    auto stream = OpenStream();
    bus_.Notify(notice::CargoChanged{"S-9", true});  // the first live event
    auto first = stream->NextMessage();
    ASSERT_TRUE(first);
    if (c.Snapshot) {
      ASSERT_EQ(first->rfind("data: ", 0), 0u) << *first;
      auto json = nlohmann::json::parse(first->substr(6));
      EXPECT_EQ(json["type"], "fleet_snapshot");
      EXPECT_EQ(json["ship_id"], "");
      EXPECT_EQ(json["time"], "2026-03-01T12:00:05.25Z");
      ASSERT_EQ(json["payload"]["ships"].size(), 3u);
      EXPECT_EQ(json["payload"]["ships"][2]["symbol"], "S-3");
      EXPECT_THAT(*first, HasSubstr(R"({"ships":[{"cargo_capacity":40,"cargo_used":3,)"
                                    R"("fuel_capacity":100,"fuel_current":80,"role":"TRADER",)"
                                    R"("status":"IDLE","symbol":"S-1","waypoint":"X1-A-1"},)"));
      first = stream->NextMessage();
      ASSERT_TRUE(first);
    }
    EXPECT_THAT(*first, HasSubstr(R"("type":"cargo_update","ship_id":"S-9")"));
  }
}

TEST_F(ServerTest, EventsGoOutAsOneDataLineEach) {
  Start();
  auto stream = OpenStream();
  bus_.Notify(notice::CreditsSeen{"S-1", int64_t{3} << 31});
  bus_.NotifyRLEpisode("A->B:IRON", std::nan(""), 0.1, true, 0.5);  // JSON has no NaN
  bus_.NotifyRouteUpdate({{"X1-A-1", "X1-A-2", "IRON", 40, {"S-1", "S-2"}}});
  EXPECT_EQ(stream->NextMessage(),
            R"(data: {"type":"credits_update","ship_id":"S-1","payload":{"credits":6442450944},)"
            R"("time":"2026-03-01T12:00:05.25Z"})"
            "\n\n");
  EXPECT_EQ(stream->NextMessage(), "data: \n\n");
  EXPECT_EQ(stream->NextMessage(),
            R"(data: {"type":"route_update","ship_id":"","payload":{"routes":[{"from":"X1-A-1",)"
            R"("good":"IRON","margin":40,"ships":["S-1","S-2"],"to":"X1-A-2"}]},)"
            R"("time":"2026-03-01T12:00:05.25Z"})"
            "\n\n");
}

TEST_F(ServerTest, IdleStreamGetsAHeartbeatEachInterval) {
  Start();
  auto stream = OpenStream();
  for (int i = 0; i < 2; ++i) {
    clock_.WaitForSleepers(1);  // the stream's ticker waits for its next tick
    clock_.Advance(kHeartbeatEvery);
    EXPECT_EQ(stream->NextMessage(), ": heartbeat\n\n");
  }
  bus_.Notify(notice::CargoChanged{"S-1", false});  // events still flow between heartbeats
  EXPECT_THAT(stream->NextMessage().value_or(""), HasSubstr("cargo_update"));
}

TEST_F(ServerTest, GoneClientReleasesItsSubscriptionAtTheNextWrite) {
  Start();
  auto stays = OpenStream();
  auto leaves = OpenStream();
  EXPECT_EQ(server_->OpenStreams(), 2);
  leaves->Close();
  // The server learns of the departure only by writing to it.
  EXPECT_TRUE(Eventually([&] {
    bus_.Notify(notice::CargoChanged{"S-1", true});
    return server_->OpenStreams() == 1;
  }));
  // The remaining client still gets events.
  EXPECT_THAT(stays->NextMessage().value_or(""), HasSubstr("cargo_update"));
  stays->Close();
  EXPECT_TRUE(Eventually([&] {
    bus_.Notify(notice::CargoChanged{"S-1", true});
    return !bus_.HasSubscribers();
  }));
  EXPECT_EQ(server_->OpenStreams(), 0);
}

TEST_F(ServerTest, FullHouseOfStreamsLeavesOtherRoutesAnsweringAndRefusesOneMore) {
  state_.Set(FleetState{{Ship("S-1")}, std::nullopt});
  Start();
  std::vector<std::unique_ptr<RawClient>> streams;
  for (int i = 0; i < kMaxStreams; ++i) {
    streams.push_back(OpenStream());
    ASSERT_EQ(streams.back()->status, 200) << "stream " << i;
  }
  EXPECT_EQ(server_->OpenStreams(), kMaxStreams);

  auto state = Client().Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  auto page = Client().Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  auto refused = OpenStream();
  EXPECT_EQ(refused->status, 503);
  EXPECT_THAT(refused->Header("content-type"), HasSubstr("text/plain"));
  EXPECT_THAT(refused->ReadBody(), HasSubstr("too many event streams"));
  EXPECT_EQ(server_->OpenStreams(), kMaxStreams);

  // Every open stream is served: one event reaches the last of them.
  bus_.Notify(notice::CreditsSeen{"S-1", 1});
  auto last = streams.back()->NextMessage();  // the snapshot first
  ASSERT_TRUE(last);
  EXPECT_THAT(*last, HasSubstr("fleet_snapshot"));
  EXPECT_THAT(streams.back()->NextMessage().value_or(""), HasSubstr("credits_update"));

  // A departed client's place goes to the next one.
  streams.front()->Close();
  ASSERT_TRUE(Eventually([&] {
    bus_.Notify(notice::CargoChanged{"S-1", true});
    return server_->OpenStreams() == kMaxStreams - 1;
  }));
  EXPECT_EQ(OpenStream()->status, 200);
}

// The most connections the kernel queues for the socket listening on `port` in this
// process, before the accept loop takes them; nothing when no such socket is found.
std::optional<uint32_t> ListenQueueLimit(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    int listening = 0;
    socklen_t len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_in addr{};
    len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET || ntohs(addr.sin_port) != port) {
      continue;
    }
    // For a listening socket the kernel reports its queue limit in this field.
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    return info.tcpi_sacked;
  }
  return std::nullopt;
}

// This process's socket with local port `port` and peer port `peer_port`, or -1.
int SocketBetween(int port, int peer_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    if (local.sin_family == AF_INET && ntohs(local.sin_port) == port &&
        ntohs(peer.sin_port) == peer_port) {
      return fd;
    }
  }
  return -1;
}

TEST_F(ServerTest, AStalledBrowserHoldsOnlyAFewScreensOfEventsInTheKernel) {
  Start(/*with_state=*/false);
  RawClient stalled(server_->Port(), "/api/events", /*receive_buffer=*/1024);
  ASSERT_TRUE(stalled.ReadHead());
  // About 3 MB of events, paced so the stream keeps taking them from its
  // subscription for as long as the connection accepts bytes.
  const std::string filler(1024, 'x');
  for (int i = 0; i < 3000; ++i) {
    bus_.Publish(events::Event{
        events::kLog, "",
        std::make_shared<const events::PayloadMap>(events::PayloadMap{{"msg", filler}}),
        clock_.Now()});
    if (i % 8 == 0) std::this_thread::sleep_for(1ms);
  }
  int server_side = SocketBetween(server_->Port(), stalled.LocalPort());
  ASSERT_GE(server_side, 0);
  int unsent = 0;
  ASSERT_EQ(::ioctl(server_side, SIOCOUTQ, &unsent), 0);
  // The rest was lost at the stream's subscription, as a slow browser's events are.
  EXPECT_LE(unsent, 256 * 1024);
  EXPECT_GT(unsent, 0);
}

TEST_F(ServerTest, ACrowdOfConnectionsArrivingAtOnceIsQueuedNotDropped) {
  Start();
  // A full house of streams plus the other routes' share may knock at the same moment
  // (every tab of a dashboard reconnecting after a restart); the kernel must queue
  // them all until the accept loop gets to them, or the surplus waits for the
  // clients' retry a second or more later.
  uint32_t wanted = static_cast<uint32_t>(kMaxStreams + ServerOptions{}.SpareWorkers);
  uint32_t system_cap = 0;
  std::ifstream("/proc/sys/net/core/somaxconn") >> system_cap;
  if (system_cap != 0) wanted = std::min(wanted, system_cap);
  auto limit = ListenQueueLimit(server_->Port());
  ASSERT_TRUE(limit.has_value());
  EXPECT_GE(*limit, wanted);
}

TEST_F(ServerTest, ShutdownEndsStreamsAndBlockedProvidersAndReportsClosed) {
  std::atomic<bool> provider_entered{false};
  std::atomic<bool> provider_stopped{false};
  Start(
      true, kTree,
      {.Waypoints =
           [&](std::stop_token stop) -> core::Result<std::optional<std::vector<WaypointSnapshot>>> {
        provider_entered = true;
        core::ManualClock never;
        never.SleepUntil(stop, core::TimePoint::max());  // returns only when stopped
        provider_stopped = true;
        return core::Fail(core::kErrStopped);
      }});
  auto stream = OpenStream();
  std::optional<httplib::Result> blocked;
  std::thread waiter([&] { blocked.emplace(Client().Get("/api/waypoints")); });
  ASSERT_TRUE(Eventually([&] { return provider_entered.load(); }));

  Stop();
  waiter.join();
  EXPECT_TRUE(provider_stopped);
  ASSERT_TRUE(blocked->operator bool());
  EXPECT_EQ((*blocked)->status, 500);
  EXPECT_TRUE(stream->WaitForEnd());  // the body was closed properly
  ASSERT_TRUE(result_.has_value());
  ASSERT_FALSE(*result_);
  EXPECT_TRUE(core::Is(result_->error(), kErrServerClosed));
  EXPECT_FALSE(bus_.HasSubscribers());
}

TEST(ServeTest, LogsStartAndFailureButNotAnOrderlyClose) {
  core::ManualClock clock;
  events::EventBus bus(clock);
  auto out = std::make_shared<obs::MemoryOutput>();
  obs::Logger log = obs::MemoryLogger(out);

  Server first("127.0.0.1:0", bus, std::nullopt, {}, clock);
  std::thread serving([&] { Serve(first, "127.0.0.1:0", log); });
  ASSERT_TRUE(Eventually([&] { return first.Port() != 0; }));
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());

  Server second(taken, bus, std::nullopt, {}, clock);
  Serve(second, taken, log);  // the port is taken: returns at once
  first.Shutdown();
  serving.join();

  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 3u) << out->Text();
  EXPECT_THAT(lines[0], HasSubstr(R"("msg":"dashboard server starting","addr":"127.0.0.1:0")"));
  EXPECT_THAT(lines[1], HasSubstr(R"("msg":"dashboard server starting","addr":")" + taken));
  EXPECT_THAT(lines[2], HasSubstr(R"("level":"ERROR","msg":"dashboard server failed")"));
  EXPECT_THAT(lines[2], HasSubstr("listen tcp " + taken));
}

TEST(ServeTest, ShutdownBeforeServingAndBadAddresses) {
  core::ManualClock clock;
  events::EventBus bus(clock);
  Server early("127.0.0.1:0", bus, std::nullopt, {}, clock);
  early.Shutdown();
  auto closed = early.ListenAndServe();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(core::Is(closed.error(), kErrServerClosed));

  for (const char* addr : {"3000", "127.0.0.1:http", "127.0.0.1:70000", "127.0.0.1:"}) {
    SCOPED_TRACE(addr);
    Server bad(addr, bus, std::nullopt, {}, clock);
    auto r = bad.ListenAndServe();
    ASSERT_FALSE(r);
    EXPECT_FALSE(core::Is(r.error(), kErrServerClosed));
    EXPECT_THAT(r.error().Message(), HasSubstr(std::string("listen tcp ") + addr));
  }
}

TEST(DashboardFilesTest, TheEmbeddedApplicationHasItsPageAndIcon) {
  auto files = DashboardFiles();
  ASSERT_TRUE(files) << files.error().Message();
  auto index = files->Read("index.html");
  ASSERT_TRUE(index);
  EXPECT_THAT(std::string(*index), HasSubstr("<title>Halcyra Dashboard</title>"));
  EXPECT_TRUE(files->Read("favicon.svg"));
  EXPECT_TRUE(files->Read("icons.svg"));

  // The page loads one script and one style sheet from assets/, both in the tree, and
  // the script is what talks to the three endpoints.
  std::vector<std::string> scripts, sheets;
  for (const auto& f : files->Files()) {
    std::string name(f.Name);
    if (name.rfind("assets/", 0) != 0) continue;
    EXPECT_THAT(std::string(*index), HasSubstr("/" + name));
    if (name.ends_with(".js")) scripts.push_back(name);
    if (name.ends_with(".css")) sheets.push_back(name);
  }
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(sheets.size(), 1u);
  std::string script(*files->Read(scripts[0]));
  for (const char* endpoint : {"/api/state", "/api/waypoints", "/api/events"}) {
    EXPECT_THAT(script, HasSubstr(endpoint));
  }

  auto out = std::make_shared<obs::MemoryOutput>();
  EXPECT_TRUE(LoadDashboardFiles(obs::MemoryLogger(out)));
  EXPECT_TRUE(out->Lines().empty());
}

}  // namespace
}  // namespace server
