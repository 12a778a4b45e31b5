// Puts the dashboard under load while the fleet plays: opens many event streams at
// once (those beyond the server's stream limit must be refused at once), half of the
// served ones reading slowly through a tiny receive buffer, and polls "/api/state"
// throughout. Prints what was served and refused, how fast, the state route's
// latencies, the fleet's game-call rate before and during the load, halcyra's
// resident memory and whether every stream's bus subscription was given back. The
// load comes in rounds, so memory after each round shows whether it stays bounded.
//
// A last round plays a stranger: it holds `--idle` connections that send nothing and
// `--trickle` connections that send a request head one byte a second, all from
// 127.0.0.1 (a closed one is opened again a second later), while "/api/state" is timed
// from 127.0.0.2. It prints how the server dealt with them and the state route's
// latencies. The tool raises its own open-file limit to the hard limit, and holds no
// more connections than that allows.
//
//   dashboard_load [--clients 200] [--rate 30] [--before 20] [--during 30] [--rounds 3]
//                  [--idle 1000] [--trickle 300] [--dir D]
//
// Everything runs on loopback: kosmara-sim and halcyra are started here (see
// app/testing/local_game.h), and the process ends by itself after the two windows.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/testing/local_game.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::duration;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Options {
  int Clients = 200;
  double Rate = 30;
  int BeforeS = 20;
  int DuringS = 30;
  int Rounds = 3;
  int Idle = 1000;
  int Trickle = 300;
  std::filesystem::path Dir;
};

void Usage() {
  std::fprintf(stderr,
               "usage: dashboard_load [--clients N] [--rate K] [--before S] [--during S] "
               "[--rounds R] [--idle N] [--trickle N] [--dir D]\n");
  std::exit(2);
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) Usage();
    std::string v = argv[++i];
    if (a == "--clients") {
      o.Clients = std::atoi(v.c_str());
    } else if (a == "--rate") {
      o.Rate = std::atof(v.c_str());
    } else if (a == "--before") {
      o.BeforeS = std::atoi(v.c_str());
    } else if (a == "--during") {
      o.DuringS = std::atoi(v.c_str());
    } else if (a == "--rounds") {
      o.Rounds = std::atoi(v.c_str());
    } else if (a == "--idle") {
      o.Idle = std::atoi(v.c_str());
    } else if (a == "--trickle") {
      o.Trickle = std::atoi(v.c_str());
    } else if (a == "--dir") {
      o.Dir = v;
    } else {
      Usage();
    }
  }
  if (o.Clients <= 0 || o.Rate <= 0 || o.BeforeS <= 0 || o.DuringS <= 0 || o.Rounds <= 0 ||
      o.Idle < 0 || o.Trickle < 0) {
    Usage();
  }
  return o;
}

double Ms(Clock::duration d) { return duration<double, std::milli>(d).count(); }

// Quantile of an ascending list.
double Quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return 0;
  size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

std::string Spread(std::vector<double> v) {
  if (v.empty()) return "none";
  std::sort(v.begin(), v.end());
  return fmt::format("n={} min={:.1f} p50={:.1f} p90={:.1f} p99={:.1f} max={:.1f} ms", v.size(),
                     v.front(), Quantile(v, 0.5), Quantile(v, 0.9), Quantile(v, 0.99), v.back());
}

// One event-stream client on a raw socket, so the receive buffer and the pace of
// reading are ours to choose.
struct ClientResult {
  bool Connected = false;
  int Status = 0;              // 0: no status line came
  double AnswerMs = 0;         // from connect() to the whole status line
  bool Slow = false;           // served ones only: read a few bytes now and then
  bool EndedByServer = false;  // the server closed a served stream before we did
  size_t Bytes = 0;
  size_t Messages = 0;  // "data: " seen
};

// Connects to the dashboard on 127.0.0.1 from `source`; nonblocking ones return while
// the connection is still being made.
int ConnectLoopback(int port, bool tiny_buffer, const char* source = nullptr,
                    bool nonblocking = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return -1;
    }
  }
  if (tiny_buffer) {
    // Set before connecting, so the advertised window starts (and stays) small.
    int size = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
      !(nonblocking && errno == EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads up to `n` bytes, waiting at most `wait`; -1 when the peer closed or failed,
// 0 when nothing came in time.
ssize_t ReadSome(int fd, char* buf, size_t n, milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(wait.count()));
  if (r <= 0) return 0;
  ssize_t got = ::recv(fd, buf, n, 0);
  return got <= 0 ? -1 : got;
}

class MessageCounter {
 public:
  void Feed(const char* data, size_t n) {
    std::string text = carry_ + std::string(data, n);
    for (size_t at = text.find("data: "); at != std::string::npos;
         at = text.find("data: ", at + 1)) {
      ++count_;
    }
    carry_ = text.size() > 5 ? text.substr(text.size() - 5) : text;
  }
  size_t Count() const { return count_; }

 private:
  std::string carry_;
  size_t count_ = 0;
};

// Runs one client: waits for the start, asks for the stream, and for a served one
// reads (slowly or not) until `stop_at`, then disconnects.
void RunClient(int port, bool slow_if_served, std::latch& start, Clock::time_point stop_at,
               ClientResult& out) {
  start.arrive_and_wait();
  auto t0 = Clock::now();
  int fd = ConnectLoopback(port, slow_if_served);
  if (fd < 0) return;
  out.Connected = true;
  const std::string req = fmt::format(
      "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n\r\n", port);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return;
  }
  // The status line.
  std::string head;
  char buf[16384];
  while (head.find("\r\n") == std::string::npos && Clock::now() < stop_at) {
    ssize_t n = ReadSome(fd, buf, slow_if_served ? 64 : sizeof buf, milliseconds(100));
    if (n < 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  if (head.find("\r\n") == std::string::npos) {
    ::close(fd);
    return;
  }
  out.AnswerMs = Ms(Clock::now() - t0);
  if (head.rfind("HTTP/1.1 ", 0) == 0) out.Status = std::atoi(head.c_str() + 9);
  if (out.Status != 200) {
    ::close(fd);
    return;
  }
  out.Slow = slow_if_served;
  MessageCounter counter;
  counter.Feed(head.data(), head.size());
  out.Bytes = head.size();
  while (Clock::now() < stop_at) {
    ssize_t n;
    if (out.Slow) {
      // A few bytes now and then: far slower than the events come.
      std::this_thread::sleep_for(milliseconds(250));
      n = ReadSome(fd, buf, 16, milliseconds(0));
    } else {
      n = ReadSome(fd, buf, sizeof buf, milliseconds(100));
    }
    if (n < 0) {
      out.EndedByServer = true;
      break;
    }
    out.Bytes += static_cast<size_t>(n);
    counter.Feed(buf, static_cast<size_t>(n));
  }
  out.Messages = counter.Count();
  ::close(fd);
}

// Calls to kosmara-sim so far and the game time they were counted at.
struct CallSample {
  int64_t Calls = 0;
  core::TimePoint At;
};

std::optional<CallSample> SampleCalls(const app::testing::LocalGame& game) {
  auto stats = game.SimGet("/_sim/stats");
  if (!stats) return std::nullopt;
  return CallSample{(*stats)["calls"]["total"].get<int64_t>(), game.VirtualNow()};
}

double CallsPerGameSecond(const CallSample& a, const CallSample& b) {
  double s = duration<double>(b.At - a.At).count();
  return s > 0 ? static_cast<double>(b.Calls - a.Calls) / s : 0;
}

// Polls "/api/state" on one keep-alive connection, as a browser tab would.
class StatePoller {
 public:
  explicit StatePoller(int port) : port_(port) {}
  void Run(std::atomic<bool>& stop, std::vector<double>& latencies, int& failures) {
    httplib::Client c("127.0.0.1", port_);
    c.set_keep_alive(true);
    c.set_read_timeout(seconds(10));
    while (!stop.load()) {
      auto t0 = Clock::now();
      auto res = c.Get("/api/state");
      double ms = Ms(Clock::now() - t0);
      if (res && res->status == 200) {
        latencies.push_back(ms);
      } else {
        ++failures;
      }
      std::this_thread::sleep_for(milliseconds(50));
    }
  }

 private:
  int port_;
};

// The bus's subscriber count as halcyra's last "event stream closed" line gives it.
std::optional<int64_t> LastSubscriberCount(const std::string& log) {
  std::optional<int64_t> out;
  for (const auto& line : app::testing::ParseLogLines(log)) {
    if (line.value("msg", "") == "event stream closed" && line.contains("bus_subscribers")) {
      out = line["bus_subscribers"].get<int64_t>();
    }
  }
  return out;
}

// Opens one fast stream, reads its first bytes and closes it; once the server has
// noticed, its "event stream closed" line tells how many subscribers remain. Reads
// "/metrics" instead where the server has it: a stream learns that its client left at
// its next write, an event or at the latest a heartbeat, so until `expect` shows or a
// heartbeat interval has passed.
std::optional<int64_t> ProbeSubscribers(app::testing::LocalGame& game,
                                        std::optional<int64_t> expect = std::nullopt) {
  {
    std::optional<int64_t> seen;
    const auto until = Clock::now() + seconds(35);
    for (;;) {
      httplib::Client c("127.0.0.1", game.DashboardPort());
      auto res = c.Get("/metrics");
      if (!res || res->status != 200) break;
      const std::string key = "halcyra_event_bus_subscribers ";
      size_t at = res->body.find("\n" + key);
      if (at == std::string::npos) break;
      seen = std::atoll(res->body.c_str() + at + 1 + key.size());
      if (!expect || *seen == *expect || Clock::now() > until) return seen;
      std::this_thread::sleep_for(milliseconds(200));
    }
    if (seen) return seen;
  }
  size_t before = game.Halcyra()->Stderr().size();
  int fd = ConnectLoopback(game.DashboardPort(), false);
  if (fd < 0) return std::nullopt;
  std::string req = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[4096];
  ReadSome(fd, buf, sizeof buf, milliseconds(2000));
  ::close(fd);
  // The server notices on its next write: an event or a heartbeat.
  auto limit = Clock::now() + seconds(30);
  while (Clock::now() < limit) {
    std::string log = game.Halcyra()->Stderr();
    if (log.size() > before) {
      if (auto n = LastSubscriberCount(log.substr(before))) return n;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return std::nullopt;
}

// Samples halcyra's resident memory until stopped.
void SampleMemory(core::Subprocess& p, std::atomic<bool>& stop, long& peak_kb) {
  while (!stop.load()) {
    if (auto kb = p.ResidentKB()) peak_kb = std::max(peak_kb, *kb);
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// Bytes the kernel holds unsent on the dashboard's connections: the total and the
// most on one connection.
std::pair<long, long> UnsentOnPort(int port) {
  long total = 0, most = 0;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    unsigned local_ip, local_port, remote_ip, remote_port, state;
    unsigned long tx_queue, rx_queue;
    if (std::sscanf(line.c_str(), " %*d: %X:%X %X:%X %X %lX:%lX", &local_ip, &local_port,
                    &remote_ip, &remote_port, &state, &tx_queue, &rx_queue) != 7) {
      continue;
    }
    // Every connection of the port but the listener: one the server gave up on keeps
    // its unsent bytes until they go or time out.
    if (static_cast<int>(local_port) != port || state == 0x0A) continue;
    total += static_cast<long>(tx_queue);
    most = std::max(most, static_cast<long>(tx_queue));
  }
  return {total, most};
}

// What one load round saw.
struct Round {
  std::vector<ClientResult> Clients;
  std::vector<double> StateMs;
  int StateFailures = 0;
  long RssPeakKb = 0;
  long RssAfterKb = 0;
  std::pair<long, long> Unsent{0, 0};
  std::optional<int64_t> SubscribersAfter;
  std::optional<CallSample> CallsBefore, CallsAfter;
  int EndedByServer = 0;
};

// Opens the clients at once, polls the state route and samples memory until the
// clients have disconnected, then waits for the subscriptions to come back.
Round LoadRound(app::testing::LocalGame& g, const Options& opt, long rss_start,
                std::optional<int64_t> subscribers_before) {
  Round round;
  const int port = g.DashboardPort();
  round.Clients.resize(static_cast<size_t>(opt.Clients));
  round.RssPeakKb = rss_start;
  round.CallsBefore = SampleCalls(g);
  std::latch start(opt.Clients + 1);
  const auto stop_at = Clock::now() + seconds(opt.DuringS);
  std::atomic<bool> stop_memory{false}, stop_polling{false};
  std::thread memory([&] { SampleMemory(*g.Halcyra(), stop_memory, round.RssPeakKb); });
  std::thread poller(
      [&] { StatePoller(port).Run(stop_polling, round.StateMs, round.StateFailures); });
  std::vector<std::thread> clients;
  clients.reserve(round.Clients.size());
  for (size_t i = 0; i < round.Clients.size(); ++i) {
    clients.emplace_back(RunClient, port, i % 2 == 1, std::ref(start), stop_at,
                         std::ref(round.Clients[i]));
  }
  const size_t log_start = g.Halcyra()->Stderr().size();
  start.arrive_and_wait();
  std::this_thread::sleep_until(stop_at - milliseconds(500));
  round.Unsent = UnsentOnPort(port);
  // Streams the server ended while every client was still connected: ones whose
  // client stopped taking bytes for longer than the server's write limit.
  for (const auto& line : app::testing::ParseLogLines(g.Halcyra()->Stderr().substr(log_start))) {
    round.EndedByServer += line.value("msg", "") == "event stream closed";
  }
  for (auto& t : clients) t.join();
  round.CallsAfter = SampleCalls(g);
  stop_polling = true;
  poller.join();
  // Every client has disconnected: the subscriptions must all come back.
  round.SubscribersAfter = ProbeSubscribers(g, subscribers_before);
  std::this_thread::sleep_for(seconds(2));
  stop_memory = true;
  memory.join();
  round.RssAfterKb = g.Halcyra()->ResidentKB().value_or(0);
  return round;
}

// The open-file soft limit raised to the hard one; the limit now in force.
rlim_t RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

// One "/api/state" request on a fresh connection from `source`; its time and status
// (0: no answer within 10 s).
std::pair<double, int> TimeState(int port, const char* source) {
  auto t0 = Clock::now();
  int fd = ConnectLoopback(port, false, source);
  if (fd < 0) return {Ms(Clock::now() - t0), 0};
  const std::string req = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[16384];
  const auto limit = t0 + seconds(10);
  while (Clock::now() < limit) {
    ssize_t n = ReadSome(fd, buf, sizeof buf, milliseconds(100));
    if (n < 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  int status = got.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(got.c_str() + 9) : 0;
  return {Ms(Clock::now() - t0), status};
}

// What the stranger's connections met.
struct HostileTally {
  int64_t Opened = 0;
  int64_t ClosedUnanswered = 0;  // closed by the server without a byte
  int64_t Answered408 = 0;
  int64_t AnsweredOther = 0;
  int MostHeld = 0;  // connections the server kept open at once, at most
};

// Holds `idle` silent and `trickle` trickling connections from 127.0.0.1 until `stop`.
// A connection the server closed is opened again a second later.
void RunStranger(int port, int idle, int trickle, std::atomic<bool>& stop, HostileTally& tally) {
  struct Held {
    int Fd = -1;
    bool Trickles = false;
    size_t Sent = 0;
    Clock::time_point ReopenAt;
    Clock::time_point Opened;
    bool Answered = false;
  };
  const std::string head =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'a') + "\r\n\r\n";
  std::vector<Held> held(static_cast<size_t>(idle + trickle));
  for (size_t i = 0; i < held.size(); ++i) held[i].Trickles = i >= static_cast<size_t>(idle);
  auto next_byte = Clock::now();
  while (!stop.load()) {
    const auto now = Clock::now();
    for (auto& h : held) {
      if (h.Fd < 0 && now >= h.ReopenAt) {
        h.Fd = ConnectLoopback(port, false, "127.0.0.1", /*nonblocking=*/true);
        h.Sent = 0;
        h.Answered = false;
        h.Opened = now;
        if (h.Fd >= 0) ++tally.Opened;
        if (h.Fd < 0) h.ReopenAt = now + seconds(1);
      }
    }
    if (now >= next_byte) {
      next_byte = now + seconds(1);
      for (auto& h : held) {
        if (h.Fd >= 0 && h.Trickles && h.Sent < head.size() &&
            ::send(h.Fd, &head[h.Sent], 1, MSG_NOSIGNAL) == 1) {
          ++h.Sent;
        }
      }
    }
    std::vector<pollfd> fds;
    std::vector<Held*> owners;
    for (auto& h : held) {
      if (h.Fd < 0) continue;
      fds.push_back(pollfd{h.Fd, POLLIN, 0});
      owners.push_back(&h);
    }
    ::poll(fds.data(), fds.size(), 100);
    int open_now = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
      Held& h = *owners[i];
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        // Counted as held once the server has had a moment to refuse it.
        if (Clock::now() - h.Opened > milliseconds(500)) ++open_now;
        continue;
      }
      char buf[512];
      ssize_t n = ::recv(h.Fd, buf, sizeof buf, 0);
      if (n > 0 && !h.Answered) {
        h.Answered = true;
        std::string text(buf, static_cast<size_t>(n));
        if (text.rfind("HTTP/1.1 408", 0) == 0) {
          ++tally.Answered408;
        } else {
          ++tally.AnsweredOther;
        }
        continue;
      }
      if (n > 0) continue;
      if (!h.Answered) ++tally.ClosedUnanswered;
      ::close(h.Fd);
      h.Fd = -1;
      h.ReopenAt = Clock::now() + seconds(1);
    }
    tally.MostHeld = std::max(tally.MostHeld, open_now);
  }
  for (auto& h : held) {
    if (h.Fd >= 0) ::close(h.Fd);
  }
}

// The stranger's round: prints what it met and the state route's latencies from another
// address. True when the state route answered every time.
bool HostileRound(app::testing::LocalGame& g, const Options& opt) {
  const rlim_t files = RaiseFileLimit();
  // Room for the tool's own descriptors besides the stranger's connections.
  const int room = static_cast<int>(std::min<rlim_t>(files, 1 << 20)) - 64;
  int idle = opt.Idle, trickle = opt.Trickle;
  if (idle + trickle > room) {
    const double f = static_cast<double>(room) / (idle + trickle);
    idle = static_cast<int>(idle * f);
    trickle = static_cast<int>(trickle * f);
  }
  std::atomic<bool> stop{false};
  HostileTally tally;
  long rss_peak = g.Halcyra()->ResidentKB().value_or(0);
  std::atomic<bool> stop_memory{false};
  std::thread memory([&] { SampleMemory(*g.Halcyra(), stop_memory, rss_peak); });
  std::thread stranger([&] { RunStranger(g.DashboardPort(), idle, trickle, stop, tally); });
  std::this_thread::sleep_for(seconds(2));  // the connections are in place
  std::vector<double> state_ms;
  int failures = 0;
  const auto end = Clock::now() + seconds(opt.DuringS);
  while (Clock::now() < end) {
    auto [ms, status] = TimeState(g.DashboardPort(), "127.0.0.2");
    if (status == 200) {
      state_ms.push_back(ms);
    } else {
      ++failures;
    }
    std::this_thread::sleep_for(milliseconds(50));
  }
  stop = true;
  stranger.join();
  stop_memory = true;
  memory.join();
  double state_max = 0;
  for (double ms : state_ms) state_max = std::max(state_max, ms);
  std::printf(
      "\nstranger round (%d s): %d idle and %d trickling connections from 127.0.0.1 "
      "(open-file limit %llu)\n",
      opt.DuringS, idle, trickle, static_cast<unsigned long long>(files));
  std::printf(
      "  connections opened %lld, closed unanswered %lld, answered 408 %lld, "
      "answered otherwise %lld, most held open at once %d\n",
      static_cast<long long>(tally.Opened), static_cast<long long>(tally.ClosedUnanswered),
      static_cast<long long>(tally.Answered408), static_cast<long long>(tally.AnsweredOther),
      tally.MostHeld);
  std::printf("  /api/state from 127.0.0.2:   %s, failures %d\n", Spread(state_ms).c_str(),
              failures);
  std::printf("  halcyra RSS:                  peak %ld KB\n", rss_peak);
  std::printf("/api/state within 1 s beside the stranger: %s (max %.1f ms)\n",
              failures == 0 && state_max <= 1000 ? "yes" : "NO", state_max);
  return failures == 0 && state_max <= 1000;
}

int Run(const Options& opt) {
  std::filesystem::path dir = opt.Dir;
  if (dir.empty()) {
    dir = std::filesystem::temp_directory_path() /
          fmt::format("halcyra-dashboard-load-{}", ::getpid());
  }
  auto game = app::testing::LocalGame::Start({.HalcyraBin = HALCYRA_BIN,
                                              .SimBin = KOSMARA_SIM_BIN,
                                              .Dir = dir,
                                              .Rate = opt.Rate,
                                              .Env = {"LOG_LEVEL=debug"}});
  if (!game) {
    std::fprintf(stderr, "start: %s\n", game.error().Message().c_str());
    return 1;
  }
  if (auto r = (*game)->StartHalcyra(); !r) {
    std::fprintf(stderr, "%s\n", r.error().Message().c_str());
    return 1;
  }
  auto& g = **game;
  const int port = g.DashboardPort();
  std::printf("dashboard_load: %d clients, %d rounds of %d s, timeline rate %.0f, dir %s\n",
              opt.Clients, opt.Rounds, opt.DuringS, opt.Rate, dir.c_str());
  {
    // Other work on the machine shows in the latencies; say how busy it was.
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::printf("machine: %u cores, load average %s\n", std::thread::hardware_concurrency(),
                load.c_str());
  }

  // Quiet window: the fleet alone, with one state poller.
  std::vector<double> quiet_latencies;
  int quiet_failures = 0;
  std::this_thread::sleep_for(seconds(3));  // past the first burst of start-up calls
  auto subscribers_before = ProbeSubscribers(g);
  auto calls_a = SampleCalls(g);
  {
    std::atomic<bool> stop_polling{false};
    std::thread poller(
        [&] { StatePoller(port).Run(stop_polling, quiet_latencies, quiet_failures); });
    std::this_thread::sleep_for(seconds(opt.BeforeS));
    stop_polling = true;
    poller.join();
  }
  auto calls_b = SampleCalls(g);
  const long rss_before = g.Halcyra()->ResidentKB().value_or(0);

  std::vector<Round> rounds;
  for (int i = 0; i < opt.Rounds; ++i) {
    rounds.push_back(
        LoadRound(g, opt, i == 0 ? rss_before : rounds.back().RssAfterKb, subscribers_before));
  }

  auto opt_text = [](std::optional<int64_t> v) {
    return v ? std::to_string(*v) : std::string("unknown");
  };
  std::printf("before the load: /api/state %s, failures %d\n", Spread(quiet_latencies).c_str(),
              quiet_failures);
  std::printf(
      "before the load: bus subscribers %s, RSS %ld KB, game calls per game second "
      "%.3f\n",
      opt_text(subscribers_before).c_str(), rss_before,
      calls_a && calls_b ? CallsPerGameSecond(*calls_a, *calls_b) : -1.0);

  bool ok = subscribers_before.has_value();
  double state_max = 0;
  for (size_t i = 0; i < rounds.size(); ++i) {
    const Round& r = rounds[i];
    int served = 0, refused = 0, other = 0, failed = 0, slow = 0, slow_dropped = 0,
        fast_dropped = 0;
    std::vector<double> refusal_ms, served_ms;
    size_t fast_messages = 0, slow_messages = 0;
    for (const auto& c : r.Clients) {
      if (!c.Connected || c.Status == 0) {
        ++failed;
      } else if (c.Status == 200) {
        ++served;
        served_ms.push_back(c.AnswerMs);
        if (c.Slow) {
          ++slow;
          slow_messages += c.Messages;
          slow_dropped += c.EndedByServer;
        } else {
          fast_messages += c.Messages;
          fast_dropped += c.EndedByServer;
        }
      } else if (c.Status == 503) {
        ++refused;
        refusal_ms.push_back(c.AnswerMs);
      } else {
        ++other;
      }
    }
    for (double ms : r.StateMs) state_max = std::max(state_max, ms);
    std::printf("\nround %zu:\n", i + 1);
    std::printf(
        "  streams: served %d (slow readers %d), refused 503 %d, other status %d, "
        "no answer %d\n",
        served, slow, refused, other, failed);
    std::printf("  stream answer time (served):  %s\n", Spread(served_ms).c_str());
    std::printf("  refusal time (503):           %s\n", Spread(refusal_ms).c_str());
    std::printf("  messages read: fast readers %zu (%.0f each), slow readers %zu\n", fast_messages,
                served - slow > 0 ? static_cast<double>(fast_messages) / (served - slow) : 0.0,
                slow_messages);
    std::printf(
        "  streams the server ended during the load: %d (clients that saw it: fast %d, "
        "slow %d)\n",
        r.EndedByServer, fast_dropped, slow_dropped);
    std::printf(
        "  unsent bytes in the kernel near the end: total %ld KB, most on one "
        "connection %ld KB\n",
        r.Unsent.first / 1024, r.Unsent.second / 1024);
    std::printf("  /api/state during load:       %s, failures %d\n", Spread(r.StateMs).c_str(),
                r.StateFailures);
    if (r.CallsBefore && r.CallsAfter) {
      std::printf("  game calls per game second:   %.3f\n",
                  CallsPerGameSecond(*r.CallsBefore, *r.CallsAfter));
    }
    std::printf("  halcyra RSS:                  peak %ld KB, after %ld KB\n", r.RssPeakKb,
                r.RssAfterKb);
    std::printf("  bus subscribers after:        %s\n", opt_text(r.SubscribersAfter).c_str());
    ok = ok && failed == 0 && other == 0 && r.StateFailures == 0 && r.SubscribersAfter &&
         *r.SubscribersAfter == *subscribers_before;
  }
  std::printf("\n/api/state within 100 ms under load: %s (max %.1f ms)\n",
              state_max <= 100 ? "yes" : "NO", state_max);
  ok = ok && state_max <= 100;
  if (opt.Idle + opt.Trickle > 0) ok = HostileRound(g, opt) && ok;

  // The operator stops halcyra while stalled tabs are still connected: streams whose
  // clients took nothing for a while must not hold the shutdown up.
  std::vector<int> stalled;
  for (int i = 0; i < std::min(opt.Clients / 2, 64); ++i) {
    int fd = ConnectLoopback(port, /*tiny_buffer=*/true);
    if (fd < 0) continue;
    const std::string req = "GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    stalled.push_back(fd);
  }
  std::this_thread::sleep_for(seconds(3));
  const auto unsent = UnsentOnPort(port);
  const auto stop_begin = Clock::now();
  auto status = g.StopHalcyra(SIGTERM);
  const double stop_s = duration<double>(Clock::now() - stop_begin).count();
  for (int fd : stalled) ::close(fd);
  std::printf("stop with %zu stalled streams open (%ld KB unsent): exit status %s after %.1f s\n",
              stalled.size(), unsent.first / 1024,
              status ? std::to_string(*status).c_str() : "killed", stop_s);
  ok = ok && status == 0;
  std::printf("dashboard_load: %s\n", ok ? "ok" : "FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) { return Run(ParseArgs(argc, argv)); }
