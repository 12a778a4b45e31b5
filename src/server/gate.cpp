/*
 * Runs a single-threaded, level-triggered epoll loop that collects each client's request head,
 * checks it, and either refuses it or relays it to a unix socket and the answer back. A connection
 * begins in kHead; OnClient moves it through Forward to kRelay or through Refuse to kDrain, and
 * Expire enforces the deadlines of kHead and kDrain. FlushClient, Refuse and Forward may end in
 * Close, which destroys the Conn, so callers must not touch it afterwards unless told it survived.
 * Bind has to succeed before Run does anything. Stop only writes an eventfd, which leaves the
 * connection tables to the loop's thread.
 */
#include "server/gate.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace server {
namespace {

using namespace std::chrono_literals;

// What the gate holds of an answer on its way to a client that reads slowly: with the
// kernel's buffer, a few screens of events. The workers wait (and a stream then loses
// events at its subscription) until the client takes them.
constexpr size_t kRelayBufferBytes = 64 * 1024;
// After a refusal the client may still be sending (a large body): what it sends is read
// and dropped for this long, so that closing does not reset the connection before the
// client has read the answer.
constexpr core::Duration kDrainTime = 1s;
// While descriptors run out, accepting waits this long before it tries again instead
// of spinning on a listener that stays readable.
constexpr core::Duration kAcceptPause = 50ms;
// Once stopped, answers the workers have written go on reaching their clients for at
// most this long.
constexpr core::Duration kStopGrace = 2s;
constexpr int kMaxEvents = 64;

// Connections use the tag id * 2, plus 1 for the upstream side. Ids count up from 1, so these two
// values at the top of the range stay clear of them.
constexpr uint64_t kListenTag = ~uint64_t{0};
constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;

// `extra_headers` must end each of its lines with CRLF itself, because the blank line follows it
// directly.
std::string Answer(int status, std::string_view reason, std::string_view text,
                   std::string_view extra_headers = "") {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n{}\r\n{}",
      status, reason, text.size(), extra_headers, text);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
  // can hold.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A trailing '\r' goes too, so lines cut at '\n' come out the same for CRLF and bare LF endings,
  // and a blank line comes out empty.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The client's address without its port: the unit the per-client limit counts.
std::string ClientKey(const sockaddr_storage& addr) {
  // An address of another family leaves the text empty, so all such clients would share one key.
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(addr).sin_addr, text, sizeof text);
  } else if (addr.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(addr).sin6_addr, text, sizeof text);
  }
  return text;
}

// A complete head, checked: either the answer that refuses it, or the head to pass on.
struct Checked {
  std::optional<std::string> Refusal;
  std::string Forward;
};

// `head` ends with its blank line. Only GET and HEAD without a body pass; what passes
// is sent on with its connection headers replaced by "Connection: close".
Checked CheckHead(std::string_view head) {
  const auto bad = [] { return Checked{Answer(400, "Bad Request", "bad request\n"), ""}; };
  // HeadEnd has found a blank line before this is called, so a newline exists and `eol + 1` below
  // stays in range.
  size_t eol = head.find('\n');
  std::string_view line = Trim(head.substr(0, eol));
  size_t sp1 = line.find(' ');
  // For "GET /v2 HTTP/1.1" sp1 is 3 and sp2 is 7, and the rest from 8 must start with "HTTP/". An
  // empty target (sp2 == sp1 + 1) or a target with a space in it gives 400.
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp1 == 0 || sp2 == std::string_view::npos || sp2 == sp1 + 1 ||
      line.substr(sp2 + 1).rfind("HTTP/", 0) != 0) {
    return bad();
  }
  std::string_view method = line.substr(0, sp1);
  if (method != "GET" && method != "HEAD") {
    return Checked{
        Answer(405, "Method Not Allowed", "method not allowed\n", "Allow: GET, HEAD\r\n"), ""};
  }
  // The head is rebuilt line by line, so the workers see CRLF endings even when the client sent
  // bare LF.
  std::string forward(line);
  forward += "\r\n";
  std::string_view rest = head.substr(eol + 1);
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view field = Trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (field.empty()) break;  // the blank line
    size_t colon = field.find(':');
    if (colon == 0 || colon == std::string_view::npos) return bad();
    std::string name = Lower(Trim(field.substr(0, colon)));
    std::string_view value = Trim(field.substr(colon + 1));
    // The length is compared as text: "0" passes and is forwarded, while "00" or an empty value is
    // refused like a real body.
    if (name == "transfer-encoding" || (name == "content-length" && value != "0")) {
      return Checked{Answer(413, "Content Too Large", "a request body is not accepted\n"), ""};
    }
    // Dropped here because one "Connection: close" is appended at the end. The workers then close
    // after the answer, which is how the relay learns that it is complete.
    if (name == "connection" || name == "keep-alive" || name == "proxy-connection") continue;
    forward += field;
    forward += "\r\n";
  }
  forward += "Connection: close\r\n\r\n";
  return Checked{std::nullopt, std::move(forward)};
}

// Where the head ends (just past its blank line), if it has arrived.
std::optional<size_t> HeadEnd(std::string_view in) {
  size_t crlf = in.find("\r\n\r\n");
  size_t lf = in.find("\n\n");
  // npos is the largest size_t, so min picks whichever ending was found, or the earlier of two.
  // "GET / HTTP/1.1" followed by CRLF CRLF has crlf at 14 and ends at 18.
  size_t end = std::min(crlf == std::string_view::npos ? crlf : crlf + 4,
                        lf == std::string_view::npos ? lf : lf + 2);
  if (end == std::string_view::npos) return std::nullopt;
  return end;
}

// kHead and kDrain run against Conn::Deadline; kRelay has no time limit, since an event stream may
// last indefinitely.
enum class State { kHead, kRelay, kDrain };

struct Conn {
  // Close closes both descriptors. Upstream stays -1 until Forward has connected.
  int Client = -1;
  int Upstream = -1;
  State St = State::kHead;
  std::string Key;
  // Limits the head at first and the drain after a refusal; it is stale, and ignored, during
  // kRelay.
  core::TimePoint Deadline;
  std::string In;   // the head so far
  std::string Out;  // bytes for the client
  // Bytes of Out already sent. What the client still has to take is Out.size() - OutSent, the
  // figure that the relay limit is measured against.
  size_t OutSent = 0;
  std::string Up;  // bytes for the workers
  size_t UpSent = 0;
  // Set at the workers' end of stream or a receive error; the connection closes once Out has been
  // sent.
  bool UpstreamDone = false;
  bool ShutWrite = false;
};

}  // namespace

// Lives for one Run. Events carry connection ids, not descriptors or pointers, so an event left
// over from a closed connection finds nothing even if its descriptor number is in use again.
class Gate::Loop {
 public:
  Loop(Gate& gate, std::string upstream) : gate_(gate), upstream_(std::move(upstream)) {}

  // Closes what is left when the grace has passed or epoll_wait failed. The listener and the
  // eventfd belong to Gate.
  ~Loop() {
    for (auto& [id, c] : conns_) {
      if (c.Client >= 0) ::close(c.Client);
      if (c.Upstream >= 0) ::close(c.Upstream);
    }
    if (epoll_ >= 0) ::close(epoll_);
  }

  void Run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) return;
    Watch(gate_.listen_fd_, EPOLLIN, kListenTag, EPOLL_CTL_ADD);
    Watch(gate_.wake_fd_, EPOLLIN, kWakeTag, EPOLL_CTL_ADD);
    epoll_event events[kMaxEvents];
    // After a stop the loop goes on only while connections remain and the grace has not run out.
    while (!stopping_ || (!conns_.empty() && gate_.clock_.Now() < stop_deadline_)) {
      int n = ::epoll_wait(epoll_, events, kMaxEvents, TimeoutMs());
      // An interrupted wait leaves n at -1: no events are handled, but Expire still runs.
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kWakeTag) {
          BeginStop();
          continue;
        }
        if (tag == kListenTag) {
          Accept();
          continue;
        }
        // Id 5 has tag 10 for its client and 11 for its upstream; the shift recovers 5 and the low
        // bit picks the side.
        auto it = conns_.find(tag >> 1);
        if (it == conns_.end()) continue;  // closed earlier in this round
        if (tag & 1) {
          OnUpstream(tag >> 1, it->second, events[i].events);
        } else {
          OnClient(tag >> 1, it->second, events[i].events);
        }
      }
      // Runs after the events, so a head that completes in the same round as its deadline is still
      // served.
      Expire();
    }
  }

 private:
  // No more connections are taken and none that is still sending its head is
  // served; answers on their way are relayed until they end or the grace passes.
  void BeginStop() {
    if (stopping_) return;
    // The eventfd is not read here and so stays readable; without its removal from epoll below,
    // every wait would return at once.
    stopping_ = true;
    stop_deadline_ = gate_.clock_.Now() + kStopGrace;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, gate_.listen_fd_, nullptr);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, gate_.wake_fd_, nullptr);
    // Ids are gathered first because Close erases from conns_, which would invalidate the iterator
    // of the loop.
    std::vector<uint64_t> waiting;
    for (const auto& [id, c] : conns_) {
      if (c.St != State::kRelay) waiting.push_back(id);
    }
    for (uint64_t id : waiting) Close(id);
  }

  void Watch(int fd, uint32_t events, uint64_t tag, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = tag;
    ::epoll_ctl(epoll_, op, fd, &ev);
  }

  int TimeoutMs() {
    core::TimePoint now = gate_.clock_.Now();
    // The earliest pending deadline decides the wait; with none, -1 blocks until an event comes.
    core::TimePoint next = core::TimePoint::max();
    if (accept_paused_) next = resume_accept_;
    if (stopping_) next = std::min(next, stop_deadline_);
    for (const auto& [id, c] : conns_) {
      if (c.St != State::kRelay) next = std::min(next, c.Deadline);
    }
    if (next == core::TimePoint::max()) return -1;
    // Rounded up, so 0.4 ms left waits 1 ms instead of polling with 0 until the deadline. A
    // deadline already past is clamped to 0.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
  }

  void Accept() {
    for (;;) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      int fd = ::accept4(gate_.listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // ECONNABORTED means that this client left before it was accepted; others may still be
        // queued.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Interest in the listener is switched off as well, since the waiting connection would
          // otherwise be reported in every round. Expire turns it on again.
          accept_paused_ = true;
          resume_accept_ = gate_.clock_.Now() + kAcceptPause;
          Watch(gate_.listen_fd_, 0, kListenTag, EPOLL_CTL_MOD);
        }
        return;
      }
      std::string key = ClientKey(addr);
      // Creates a zero entry for a new address; a refusal below removes it again, so the map keeps
      // no address without connections.
      int& held = per_client_[key];
      // With the default of 256, an address holding 256 connections has its next one closed
      // without an answer.
      if (held >= gate_.options_.MaxConnectionsPerClient ||
          static_cast<int>(conns_.size()) >= gate_.options_.MaxConnections) {
        if (held == 0) per_client_.erase(key);
        ::close(fd);
        continue;
      }
      ++held;
      // Ids are not reused, unlike descriptor numbers.
      uint64_t id = next_id_++;
      Conn& c = conns_[id];
      c.Client = fd;
      c.Key = std::move(key);
      // Set once and not extended by arriving bytes, which makes it a limit on the whole head.
      c.Deadline = gate_.clock_.Now() + gate_.options_.RequestDeadline;
      Watch(fd, EPOLLIN | EPOLLRDHUP, id << 1, EPOLL_CTL_ADD);
    }
  }

  void OnClient(uint64_t id, Conn& c, uint32_t events) {
    if (events & EPOLLOUT) {
      // False means that `c` no longer exists.
      if (!FlushClient(id, c)) return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
      char buf[4096];
      // Reads in every state until the socket is empty, because in kRelay and kDrain this is how
      // the client's departure is noticed.
      for (;;) {
        ssize_t n = ::recv(c.Client, buf, sizeof buf, 0);
        // A client that only shuts down its sending side also reads as 0 here and counts as gone.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          return Close(id);  // the client went away
        }
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (c.St != State::kHead) continue;  // bytes after the head are dropped
        c.In.append(buf, static_cast<size_t>(n));
        // The limit applies to the head, not to the buffer: a head ending at 8100 passes even if
        // 9000 bytes have arrived, while one ending at 8200 gets 431 below.
        if (auto end = HeadEnd(c.In); end && *end <= kMaxHeadBytes) {
          Checked checked = CheckHead(std::string_view(c.In).substr(0, *end));
          // Refuse and Forward update the epoll interest themselves and may have closed the
          // connection, so nothing may follow them here.
          if (checked.Refusal) return Refuse(id, c, std::move(*checked.Refusal));
          return Forward(id, c, std::move(checked.Forward));
        }
        if (c.In.size() > kMaxHeadBytes) {
          return Refuse(id, c,
                        Answer(431, "Request Header Fields Too Large",
                               "the request line and headers are too large\n"));
        }
      }
    }
    Update(id, c);
  }

  void OnUpstream(uint64_t id, Conn& c, uint32_t events) {
    if (events & EPOLLOUT) {
      // The first writable event also marks the end of connecting; a partial send resumes from
      // UpSent at the next one.
      while (c.UpSent < c.Up.size()) {
        ssize_t n =
            ::send(c.Upstream, c.Up.data() + c.UpSent, c.Up.size() - c.UpSent, MSG_NOSIGNAL);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return Close(id);
        }
        c.UpSent += static_cast<size_t>(n);
      }
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      char buf[16384];
      // Checked before each read, so the backlog can exceed the limit by one buffer: 65535 waiting
      // bytes plus 16384 make 81919. Beyond that the bytes stay in the socket and the workers'
      // writes block.
      while (!c.UpstreamDone && c.Out.size() - c.OutSent < kRelayBufferBytes) {
        ssize_t n = ::recv(c.Upstream, buf, sizeof buf, 0);
        if (n > 0) {
          c.Out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          // End of stream and errors are treated alike: what has been received still goes to the
          // client.
          c.UpstreamDone = true;
        }
      }
    }
    // Sends at once without waiting for EPOLLOUT, and closes the connection if the answer has
    // ended and nothing is left.
    if (!FlushClient(id, c)) return;
    Update(id, c);
  }

  // Writes what the client has waiting. False when the connection was closed.
  bool FlushClient(uint64_t id, Conn& c) {
    // MSG_NOSIGNAL turns a write to a vanished client into an error; by default SIGPIPE would end
    // the process.
    while (c.OutSent < c.Out.size()) {
      ssize_t n =
          ::send(c.Client, c.Out.data() + c.OutSent, c.Out.size() - c.OutSent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // True with bytes left over: the caller's Update then asks for EPOLLOUT.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        Close(id);
        return false;
      }
      c.OutSent += static_cast<size_t>(n);
    }
    c.Out.clear();
    c.OutSent = 0;
    if (c.St == State::kRelay && c.UpstreamDone) {
      Close(id);
      return false;
    }
    // Reached only with the answer fully sent. Closing the sending side tells the client that it
    // is complete, while OnClient goes on discarding input until the client closes or Expire does.
    if (c.St == State::kDrain && !c.ShutWrite) {
      ::shutdown(c.Client, SHUT_WR);
      c.ShutWrite = true;
    }
    return true;
  }

  void Refuse(uint64_t id, Conn& c, std::string answer) {
    // Must precede FlushClient, which decides by the state whether to shut down the sending side.
    c.St = State::kDrain;
    c.In.clear();
    // clear alone keeps the capacity, and the head is not needed again.
    c.In.shrink_to_fit();
    c.Out = std::move(answer);
    c.OutSent = 0;
    c.Deadline = gate_.clock_.Now() + kDrainTime;
    if (!FlushClient(id, c)) return;
    Update(id, c);
  }

  void Forward(uint64_t id, Conn& c, std::string head) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed and at most size - 1 bytes are copied, so the path keeps its
    // terminating zero.
    std::memcpy(addr.sun_path, upstream_.data(),
                std::min(upstream_.size(), sizeof addr.sun_path - 1));
    // On Linux a non-blocking unix socket connect fails with EAGAIN when the listener's backlog is
    // full; that is answered 503.
    if (fd < 0 || (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                   errno != EINPROGRESS)) {
      if (fd >= 0) ::close(fd);
      return Refuse(id, c,
                    Answer(503, "Service Unavailable", "the dashboard is busy, try again\n"));
    }
    // Changed only after connecting, so the refusal above still starts from kHead with no upstream
    // to close.
    c.St = State::kRelay;
    c.Upstream = fd;
    c.Up = std::move(head);
    c.UpSent = 0;
    c.In.clear();
    c.In.shrink_to_fit();
    Watch(fd, EPOLLIN | EPOLLOUT, (id << 1) | 1, EPOLL_CTL_ADD);
    Update(id, c);
  }

  // Must follow every change to Out, Up or UpstreamDone on a surviving connection. EPOLLOUT is
  // requested only with bytes waiting, since an idle socket is nearly always writable and would
  // wake the loop constantly.
  void Update(uint64_t id, Conn& c) {
    uint32_t client = EPOLLIN | EPOLLRDHUP;
    if (c.OutSent < c.Out.size()) client |= EPOLLOUT;
    Watch(c.Client, client, id << 1, EPOLL_CTL_MOD);
    if (c.Upstream >= 0) {
      uint32_t up = 0;
      // The same limit as in OnUpstream: reading resumes as soon as the client has taken enough.
      if (!c.UpstreamDone && c.Out.size() - c.OutSent < kRelayBufferBytes) up |= EPOLLIN;
      if (c.UpSent < c.Up.size()) up |= EPOLLOUT;
      Watch(c.Upstream, up, (id << 1) | 1, EPOLL_CTL_MOD);
    }
  }

  // Ends every reference to this Conn; an unknown id is ignored. Closing the descriptors also
  // takes them out of epoll.
  void Close(uint64_t id) {
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    Conn& c = it->second;
    ::close(c.Client);
    if (c.Upstream >= 0) ::close(c.Upstream);
    if (auto held = per_client_.find(c.Key); held != per_client_.end() && --held->second <= 0) {
      per_client_.erase(held);
    }
    // Comes last because `c`, and the key used above, live in this entry.
    conns_.erase(it);
  }

  // Heads that missed their deadline are answered 408; refused connections that are
  // still sending after their drain time are closed.
  void Expire() {
    core::TimePoint now = gate_.clock_.Now();
    // Not while stopping, when the listener has already been removed from epoll.
    if (accept_paused_ && now >= resume_accept_ && !stopping_) {
      accept_paused_ = false;
      Watch(gate_.listen_fd_, EPOLLIN, kListenTag, EPOLL_CTL_MOD);
    }
    std::vector<uint64_t> late;
    for (const auto& [id, c] : conns_) {
      if (c.St != State::kRelay && now >= c.Deadline) late.push_back(id);
    }
    for (uint64_t id : late) {
      Conn& c = conns_.at(id);
      if (c.St == State::kDrain) {
        Close(id);
      } else {
        // Refuse sets a new deadline, so with the defaults a head still missing after 10 s gets
        // its 408 and the connection is closed by about 11 s.
        Refuse(id, c, Answer(408, "Request Timeout", "the request did not arrive in time\n"));
      }
    }
  }

  Gate& gate_;
  const std::string upstream_;
  int epoll_ = -1;
  // Adding entries does not move existing ones in an unordered_map, so a Conn& stays valid until
  // its own entry is erased.
  std::unordered_map<uint64_t, Conn> conns_;
  // For each address the number of its entries in conns_; Close drops the address when the count
  // reaches 0.
  std::unordered_map<std::string, int> per_client_;
  uint64_t next_id_ = 1;
  bool accept_paused_ = false;
  core::TimePoint resume_accept_;
  bool stopping_ = false;
  core::TimePoint stop_deadline_;
};

// A failed eventfd leaves -1 here, which Bind reports.
Gate::Gate(core::Clock& clock, GateOptions options)
    : clock_(clock), options_(options), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Gate::~Gate() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Tries the resolved addresses in order and keeps the first that binds and listens; if none does,
// the last error is returned.
core::Result<int> Gate::Bind(const std::string& host, int port) {
  if (wake_fd_ < 0) return core::Fail(core::Errorf("eventfd: {}", std::strerror(errno)));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return core::Fail(core::Error(::gai_strerror(rc)));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  int err = 0;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit this; see Server for why it is small.
    int send_buffer = options_.SendBufferBytes;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      // Saved before close, which may overwrite errno.
      err = errno;
      ::close(fd);
      continue;
    }
    // Asks the kernel for the address in use, since port 0 leaves the choice to it.
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    listen_fd_ = fd;
    return static_cast<int>(ntohs(bound.ss_family == AF_INET6
                                      ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                      : reinterpret_cast<sockaddr_in&>(bound).sin_port));
  }
  return core::Fail(core::Error(err != 0 ? std::strerror(err) : "cannot bind"));
}

void Gate::Run(const std::string& upstream) {
  if (listen_fd_ < 0) return;
  {
    // The inner scope destroys the Loop, and with it the remaining connections, before the
    // listener is closed.
    Loop loop(*this, upstream);
    loop.Run();
  }
  // The port is free again once serving ends.
  ::close(listen_fd_);
  // Keeps the destructor from closing the number twice, and makes another Run return at once
  // unless Bind comes first.
  listen_fd_ = -1;
}

void Gate::Stop() {
  // An eventfd takes 8-byte writes and keeps its count, so a Stop made before Run is seen at the
  // first wait.
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

}  // namespace server
