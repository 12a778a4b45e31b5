#include "server/server.h"

#include <httplib.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>
#include <thread>
#include <utility>

#include "core/mutex.h"
#include "core/stop.h"
#include "core/thread_annotations.h"
#include "events/event.h"
#include "obs/log.h"
#include "server/gate.h"

// The application's files, generated from web/dist at build time.
core::EmbeddedFS HalcyraDashboardFiles();

namespace server {

const core::Error kErrServerClosed = core::Error::Fixed("http: Server closed");

namespace {

using OrderedJson = nlohmann::ordered_json;

constexpr const char* kTextPlain = "text/plain; charset=utf-8";
constexpr const char* kJSON = "application/json";

struct HostPort {
  std::string Host;
  int Port = 0;
};

// "host:port", "[v6]:port" or ":port" (every IPv4 interface).
core::Result<HostPort> SplitHostPort(std::string_view addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) {
    return core::Fail(core::Errorf("address {}: missing port in address", addr));
  }
  std::string_view host = addr.substr(0, colon);
  std::string_view port_text = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = -1;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port < 0 || port > 65535) {
    return core::Fail(core::Errorf("address {}: invalid port", addr));
  }
  return HostPort{host.empty() ? std::string("0.0.0.0") : std::string(host), port};
}

// Content type by file extension, for the files a compiled browser app ships.
const char* ContentTypeFor(std::string_view name) {
  static constexpr std::pair<std::string_view, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  };
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && name.find('/', dot) == std::string_view::npos) {
    std::string_view ext = name.substr(dot);
    for (const auto& [e, type] : kTypes) {
      if (e == ext) return type;
    }
  }
  return "application/octet-stream";
}

OrderedJson ShipJSON(const ShipSnapshot& s) {
  return OrderedJson{{"symbol", s.Symbol},
                     {"role", s.Role},
                     {"status", s.Status},
                     {"waypoint", s.Waypoint},
                     {"fuel_current", s.FuelCurrent},
                     {"fuel_capacity", s.FuelCapacity},
                     {"cargo_used", s.CargoUsed},
                     {"cargo_capacity", s.CargoCapacity}};
}

std::string FleetStateJSON(const FleetState& state) {
  OrderedJson ships = OrderedJson::array();
  for (const auto& s : state.Ships) ships.push_back(ShipJSON(s));
  OrderedJson routes = nullptr;
  if (state.TradeRoutes) {
    routes = OrderedJson::array();
    for (const auto& r : *state.TradeRoutes) {
      routes.push_back(OrderedJson{{"from", r.From},
                                   {"to", r.To},
                                   {"good", r.Good},
                                   {"margin_per_unit", r.MarginPerUnit},
                                   {"ships", r.Ships}});
    }
  }
  OrderedJson out{{"ships", std::move(ships)}, {"trade_routes", std::move(routes)}};
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

std::string LearnerJSON(const LearnerSnapshot& learner) {
  OrderedJson recent = OrderedJson::array();
  for (const auto& e : learner.Recent) {
    recent.push_back(OrderedJson{{"number", e.Number},
                                 {"route_key", e.RouteKey},
                                 {"reward", e.Reward},
                                 {"epsilon", e.Epsilon},
                                 {"was_exploit", e.WasExploit},
                                 {"q_delta", e.QDelta}});
  }
  OrderedJson last_reward = nullptr;
  if (learner.LastReward) last_reward = *learner.LastReward;
  OrderedJson out{{"epsilon", learner.Epsilon},
                  {"episodes", learner.Episodes},
                  {"last_reward", std::move(last_reward)},
                  {"recent", std::move(recent)}};
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

std::string WaypointsJSON(const std::optional<std::vector<WaypointSnapshot>>& list) {
  OrderedJson out = nullptr;
  if (list) {
    out = OrderedJson::array();
    for (const auto& w : *list) {
      out.push_back(OrderedJson{{"symbol", w.Symbol},
                                {"type", w.Type},
                                {"x", w.X},
                                {"y", w.Y},
                                {"has_marketplace", w.HasMarketplace}});
    }
  }
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

// The "fleet_snapshot" a new stream opens with. Payload tables list their keys in
// ascending order, like every other event's.
events::Event SnapshotEvent(const std::vector<ShipSnapshot>& ships, core::TimePoint now) {
  core::Json list = core::Json::array();
  for (const auto& s : ships) {
    list.push_back(core::Json{{"symbol", s.Symbol},
                              {"role", s.Role},
                              {"status", s.Status},
                              {"waypoint", s.Waypoint},
                              {"fuel_current", s.FuelCurrent},
                              {"fuel_capacity", s.FuelCapacity},
                              {"cargo_used", s.CargoUsed},
                              {"cargo_capacity", s.CargoCapacity}});
  }
  events::PayloadMap payload;
  payload.emplace("ships", std::move(list));
  return events::Event{events::kFleetSnapshot, "",
                       std::make_shared<const events::PayloadMap>(std::move(payload)), now};
}

// One server-sent message per event. An event JSON cannot express still goes out, as
// a message with empty data, so the stream carries on.
std::string MessageFor(const events::Event& event) {
  auto json = events::EncodeJSON(event);
  std::string out = "data: ";
  if (json) out += *json;
  out += "\n\n";
  return out;
}

constexpr std::string_view kHeartbeat = ": heartbeat\n\n";

// Room in the kernel for what a connection has not taken yet: a few screens of events
// for a stream, and a file answer is written in pieces as the browser reads.
constexpr int kSendBufferBytes = 64 * 1024;

constexpr std::string_view kSocketDirPrefix = "halcyra-dashboard-";

// Whether a server still listens on the unix socket at `path`.
bool Listening(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // cannot tell: leave it be
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
  const bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ||
                    (errno != ECONNREFUSED && errno != ENOENT);
  ::close(fd);
  return live;
}

// A directory only this process's user can enter, for the workers' socket; removed
// with what is in it when the server stops. A process that was killed leaves its own
// behind: those of this user, a minute older than the one just made, that nobody
// listens on any more are removed next. Ages are read off the file system's own stamps,
// so no clock is read.
class PrivateDir {
 public:
  core::Result<void> Create() {
    const char* tmp = std::getenv("TMPDIR");
    const std::string base = tmp && *tmp ? tmp : "/tmp";
    std::string pattern = base + "/" + std::string(kSocketDirPrefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      return core::Fail(
          core::Errorf("create the workers' socket directory: {}", std::strerror(errno)));
    }
    path_ = pattern;
    struct stat own {};
    if (::lstat(path_.c_str(), &own) == 0) RemoveAbandoned(base, own.st_mtime);
    return core::Ok();
  }
  std::string Socket() const { return path_ + "/http.sock"; }
  ~PrivateDir() {
    if (path_.empty()) return;
    ::unlink(Socket().c_str());
    ::rmdir(path_.c_str());
  }

 private:
  // `now` is the stamp of the directory this server just made.
  void RemoveAbandoned(const std::string& base, time_t now) const {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
      const std::string name = entry.path().filename().string();
      struct stat st {};
      // A directory made in the last minute may belong to a server still starting.
      if (entry.path() == path_ || name.rfind(kSocketDirPrefix, 0) != 0 ||
          ::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::getuid() || st.st_mtime > now - 60) {
        continue;
      }
      const std::string socket = entry.path().string() + "/http.sock";
      if (Listening(socket)) continue;
      ::unlink(socket.c_str());
      ::rmdir(entry.path().c_str());
    }
  }

  std::string path_;
};

// What a stream's worker waits for besides its next event: a heartbeat tick or the
// end of the stream. Each wait arms a fresh stop signal that either one fires; a tick
// or an end that came before the wait was armed fires it at once.
class Wake {
 public:
  std::stop_token Arm() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    source_ = std::stop_source();
    if (ticked_ || ended_) source_.request_stop();
    return source_.get_token();
  }
  void Tick() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    ticked_ = true;
    source_.request_stop();
  }
  void End() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    ended_ = true;
    source_.request_stop();
  }
  // Whether a tick came since the last call.
  bool TakeTick() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return std::exchange(ticked_, false);
  }

 private:
  core::Mutex mu_;
  std::stop_source source_ GUARDED_BY(mu_);
  bool ticked_ GUARDED_BY(mu_) = false;
  bool ended_ GUARDED_BY(mu_) = false;
};

}  // namespace

class Server::Impl {
 public:
  Impl(std::string addr, events::EventBus& bus, std::optional<core::EmbeddedFS> files,
       Providers providers, core::Clock& clock, ServerOptions options)
      : addr_(std::move(addr)),
        bus_(bus),
        files_(std::move(files)),
        state_(std::move(providers.State)),
        waypoints_(std::move(providers.Waypoints)),
        history_(std::move(providers.History)),
        trades_(std::move(providers.Trades)),
        metrics_(std::move(providers.Metrics)),
        learner_(std::move(providers.Learner)),
        clock_(clock),
        options_(options),
        // The gate's deadlines are real waits on sockets, whatever timeline the
        // dashboard's clock shows.
        gate_(core::RealClock(),
              GateOptions{.RequestDeadline = options.RequestDeadline,
                          .MaxConnectionsPerClient = options.MaxConnectionsPerClient,
                          .MaxConnections = options.MaxConnections,
                          .SendBufferBytes = kSendBufferBytes}) {
    const size_t workers =
        static_cast<size_t>(std::max(0, options_.MaxStreams) + std::max(1, options_.SpareWorkers));
    http_.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
    // The workers listen on a unix socket that only the gate connects to. The
    // library's default options would also set SO_REUSEPORT; only the send buffer is
    // wanted here.
    http_.set_address_family(AF_UNIX);
    http_.set_socket_options([this](socket_t sock) {
      // Accepted connections inherit this. Left to itself the kernel grows a
      // connection's send buffer to megabytes for a browser that stopped reading, so
      // a stalled tab would hold every event in kernel memory instead of losing them
      // at its bus subscription, and a few such tabs would pin hundreds of megabytes.
      // The gate's client connections get the same size.
      int send_buffer = kSendBufferBytes;
      ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
      listen_socket_.store(sock);
    });
    // The gate lets only GET and HEAD through; HEAD goes through the GET handlers.
    http_.Get(".*",
              [this](const httplib::Request& req, httplib::Response& res) { Route(req, res); });
  }

  core::Result<void> ListenAndServe() EXCLUDES(mu_) {
    auto hp = SplitHostPort(addr_);
    if (!hp) return core::Fail(core::Wrap(hp.error(), "listen tcp " + addr_));
    {
      core::MutexLock lock(mu_);
      if (shut_down_) return core::Fail(kErrServerClosed);
    }
    auto bound = gate_.Bind(hp->Host, hp->Port);
    if (!bound) return core::Fail(core::Wrap(bound.error(), "listen tcp " + addr_));
    const int port = *bound;
    PrivateDir dir;
    if (auto made = dir.Create(); !made) return core::Fail(made.error());
    errno = 0;
    if (!http_.bind_to_port(dir.Socket(), 80)) {
      int err = errno;
      return core::Fail(core::Errorf("listen unix {}: {}", dir.Socket(),
                                     err != 0 ? std::strerror(err) : "cannot bind"));
    }
    // The library listens with a backlog of 5: a page load or a reconnecting crowd of
    // browsers arriving at once would overflow it, and the gate would answer the
    // surplus 503. Listening again on the bound socket only widens its queue.
    if (int sock = listen_socket_.load(); sock >= 0) ::listen(sock, SOMAXCONN);
    {
      core::MutexLock lock(mu_);
      port_ = port;
      if (shut_down_) return core::Fail(kErrServerClosed);
      listening_ = true;
    }
    std::jthread gate([this, socket = dir.Socket()] { gate_.Run(socket); });
    bool ok = http_.listen_after_bind();
    gate_.Stop();
    gate.join();
    core::MutexLock lock(mu_);
    listening_ = false;
    if (shut_down_) return core::Fail(kErrServerClosed);
    return core::Fail(ok ? core::Error("serve: listener ended")
                         : core::Errorf("serve {}: accepting connections failed", addr_));
  }

  void Shutdown() EXCLUDES(mu_) {
    bool listening;
    {
      core::MutexLock lock(mu_);
      if (shut_down_) return;
      shut_down_ = true;
      listening = listening_;
    }
    // Streams see this first, so the workers are free by the time the listener
    // waits for them.
    stop_.request_stop();
    if (!listening) return;  // ListenAndServe will see shut_down_ before it listens
    // The listener only stops once it is running; ListenAndServe may be between
    // deciding to listen and starting the accept loop.
    for (;;) {
      if (http_.is_running()) break;
      {
        core::MutexLock lock(mu_);
        if (!listening_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    http_.stop();
  }

  int Port() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return port_;
  }

  int OpenStreams() const { return open_streams_.load(); }

 private:
  class Stream;

  void Route(const httplib::Request& req, httplib::Response& res) EXCLUDES(mu_) {
    if (req.path == "/api/events") return ServeEvents(res);
    if (req.path == "/api/state" && state_) return ServeState(res);
    if (req.path == "/api/waypoints" && waypoints_) return ServeWaypoints(waypoints_, res);
    if (req.path == "/api/history" && history_) return ServeHistory(history_, req, res);
    if (req.path == "/api/trades" && trades_) return ServeTrades(trades_, req, res);
    if (req.path == "/metrics" && metrics_) return ServeMetrics(metrics_, res);
    if (req.path == "/api/learner" && learner_) return ServeLearner(learner_, res);
    ServeFile(req.path, res);
  }

  // The query parameter `name` as QueryInt reads it; a parameter given twice is an
  // error too. On failure the 400 answer is set and nothing is returned.
  static std::optional<int> IntParam(const httplib::Request& req, httplib::Response& res,
                                     const char* name, int fallback, int min, int max) {
    core::Result<int> value = fallback;
    size_t given = req.get_param_value_count(name);
    if (given > 1) {
      value = core::Fail(core::Errorf("{}: given {} times", name, given));
    } else {
      std::optional<std::string> text;
      if (given == 1) text = req.get_param_value(name);
      value = QueryInt(name, text, fallback, min, max);
    }
    if (!value) {
      res.status = 400;
      res.set_content(value.error().Message() + "\n", kTextPlain);
      return std::nullopt;
    }
    return *value;
  }

  void ServeHistory(const HistoryProvider& provider, const httplib::Request& req,
                    httplib::Response& res) {
    auto hours = IntParam(req, res, "hours", kDefaultHistoryHours, 1, kMaxHistoryHours);
    if (!hours) return;
    ServeFetched([&](std::stop_token stop) { return provider(stop, *hours); },
                 "failed to load history",
                 [](const auto& history, httplib::Response& r) {
                   r.set_content(HistoryJSON(history), kJSON);
                 },
                 res);
  }

  void ServeTrades(const TradesProvider& provider, const httplib::Request& req,
                   httplib::Response& res) {
    auto limit = IntParam(req, res, "limit", kDefaultTradeLimit, 1, kMaxTradeLimit);
    if (!limit) return;
    ServeFetched(
        [&](std::stop_token stop) { return provider(stop, *limit); }, "failed to load trades",
        [](const auto& ledger, httplib::Response& r) { r.set_content(LedgerJSON(ledger), kJSON); },
        res);
  }

  void ServeState(httplib::Response& res) {
    ServeFetched(
        state_, "failed to load state",
        [](const auto& state, httplib::Response& r) {
          r.set_content(FleetStateJSON(state), kJSON);
        },
        res);
  }

  void ServeWaypoints(const WaypointProvider& provider, httplib::Response& res) {
    ServeFetched(
        provider, "failed to load waypoints",
        [](const auto& list, httplib::Response& r) { r.set_content(WaypointsJSON(list), kJSON); },
        res);
  }

  void ServeLearner(const LearnerProvider& provider, httplib::Response& res) {
    ServeFetched(
        provider, "failed to load learner",
        [](const auto& learner, httplib::Response& r) {
          r.set_content(LearnerJSON(learner), kJSON);
        },
        res);
  }

  void ServeMetrics(const MetricsProvider& provider, httplib::Response& res) {
    ServeFetched(
        provider, "failed to collect metrics",
        [](const auto& page, httplib::Response& r) {
          r.set_content(page.Text, page.ContentType.c_str());
        },
        res);
  }

  // Fetches what a route shows under a stop signal that ends with the server, and
  // answers 200 with `render` of it, or 500 with the plain text `failure`.
  template <class Fetch, class Render>
  void ServeFetched(const Fetch& fetch, const char* failure, const Render& render,
                    httplib::Response& res) {
    core::ChildStopSource request_stop(stop_.get_token());
    auto got = fetch(request_stop.Token());
    if (!got) {
      res.status = 500;
      res.set_content(failure, kTextPlain);
      return;
    }
    res.status = 200;
    render(*got, res);
  }

  // Any path that names no file gets "index.html", so the application's own routes
  // load the page; only a tree without an index answers 404.
  void ServeFile(const std::string& path, httplib::Response& res) {
    if (!files_) {
      res.status = 404;
      res.set_content("404 page not found", kTextPlain);
      return;
    }
    std::string name = path;
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) name = "index.html";
    auto data = files_->Read(name);
    if (!data) {
      name = "index.html";
      data = files_->Read(name);
    }
    if (!data) {
      res.status = 404;
      res.set_content("404 page not found", kTextPlain);
      return;
    }
    res.status = 200;
    res.set_content(data->data(), data->size(), ContentTypeFor(name));
  }

  void ServeEvents(httplib::Response& res);

  // Constant after construction.
  const std::string addr_;
  events::EventBus& bus_;
  const std::optional<core::EmbeddedFS> files_;
  const StateProvider state_;
  const WaypointProvider waypoints_;
  const HistoryProvider history_;
  const TradesProvider trades_;
  const MetricsProvider metrics_;
  const LearnerProvider learner_;
  core::Clock& clock_;
  const ServerOptions options_;

  Gate gate_;
  httplib::Server http_;
  std::stop_source stop_;  // fired by Shutdown
  std::atomic<int> open_streams_{0};
  std::atomic<int> listen_socket_{-1};  // the bound socket, once bound

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  int port_ GUARDED_BY(mu_) = 0;
  bool shut_down_ GUARDED_BY(mu_) = false;
  bool listening_ GUARDED_BY(mu_) = false;  // inside listen_after_bind
};

// One open event stream: its bus subscription, its place among the open streams and
// the loop that writes to the client. Its subscription is taken before the answer's
// headers go out, so a client that has seen them misses no event published after.
// Release gives both back; it runs when the stream ends and again when the answer is
// destroyed, whichever path the stream took.
class Server::Impl::Stream {
 public:
  Stream(Impl& server, events::Subscription sub) : server_(server), sub_(std::move(sub)) {}

  // Runs the whole stream on the request's worker. True when it ended because the
  // server stopped (the answer is closed properly); false when a write failed.
  bool Run(httplib::DataSink& sink) {
    core::ChildStopSource stream_stop(server_.stop_.get_token());
    bool write_failed = false;
    auto write = [&](std::string_view text) {
      if (!sink.write(text.data(), text.size())) {
        write_failed = true;
        stream_stop.Stop();
      }
      return !write_failed;
    };

    if (server_.state_) {
      auto state = server_.state_(stream_stop.Token());
      if (state && !state->Ships.empty()) {
        write(MessageFor(SnapshotEvent(state->Ships, server_.clock_.Now())));
      }
    }

    Wake wake;
    {
      std::stop_callback on_end(stream_stop.Token(), [&wake] { wake.End(); });
      std::jthread ticker([&](std::stop_token) {
        core::Ticker tick(server_.clock_, server_.options_.HeartbeatInterval);
        while (tick.Wait(stream_stop.Token())) wake.Tick();
      });
      while (!stream_stop.Stopped()) {
        std::stop_token woken = wake.Arm();
        auto event = sub_.Events->Receive(woken);
        if (event) {
          if (!write(MessageFor(**event))) break;
        } else if (sub_.Events->Closed()) {
          break;
        }
        if (wake.TakeTick() && !write(kHeartbeat)) break;
      }
      stream_stop.Stop();
      ticker.join();
    }
    Release();
    if (write_failed) return false;
    sink.done();
    return true;
  }

  void Release() {
    if (released_.exchange(true)) return;
    sub_.Unsubscribe();
    int open = server_.open_streams_.fetch_sub(1) - 1;
    // Lets an operator (and the load tool) see that a closed browser gave its
    // subscription back.
    obs::Logger log = obs::Default();
    if (log.Enabled(obs::Level::kDebug)) {
      log.Debug("event stream closed",
                {{"open_streams", open},
                 {"bus_subscribers", static_cast<int64_t>(server_.bus_.SubscriberCount())}});
    }
  }

 private:
  Impl& server_;
  events::Subscription sub_;
  std::atomic<bool> released_{false};
};

void Server::Impl::ServeEvents(httplib::Response& res) {
  if (open_streams_.fetch_add(1) >= options_.MaxStreams) {
    open_streams_.fetch_sub(1);
    res.status = 503;
    res.set_header("Connection", "close");
    res.set_content("too many event streams open, try again later", kTextPlain);
    return;
  }
  auto stream = std::make_shared<Stream>(*this, bus_.Subscribe());
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // Every answer ends its connection (see the gate), a stream's too: the library
  // writes "Connection: close" itself.
  res.set_header("X-Accel-Buffering", "no");
  res.set_chunked_content_provider(
      "text/event-stream", [stream](size_t, httplib::DataSink& sink) { return stream->Run(sink); },
      [stream](bool) { stream->Release(); });
}

Server::Server(std::string addr, events::EventBus& bus, std::optional<core::EmbeddedFS> files,
               Providers providers, core::Clock& clock, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(addr), bus, std::move(files), std::move(providers),
                                   clock, options)) {}

Server::~Server() { impl_->Shutdown(); }

core::Result<void> Server::ListenAndServe() { return impl_->ListenAndServe(); }

void Server::Shutdown() { impl_->Shutdown(); }

int Server::Port() const { return impl_->Port(); }

int Server::OpenStreams() const { return impl_->OpenStreams(); }

void Serve(Server& server, const std::string& addr, const obs::Logger& log) {
  log.Info("dashboard server starting", {{"addr", addr}});
  auto result = server.ListenAndServe();
  if (!result && !core::Is(result.error(), kErrServerClosed)) {
    log.Error("dashboard server failed", {{"error", result.error()}});
  }
}

core::Result<core::EmbeddedFS> DashboardFiles() {
  core::EmbeddedFS files = HalcyraDashboardFiles();
  if (!files.Read("index.html")) {
    return core::Fail("open dashboard files: index.html not found in web/dist");
  }
  return files;
}

std::optional<core::EmbeddedFS> LoadDashboardFiles(const obs::Logger& log) {
  auto files = DashboardFiles();
  if (!files) {
    log.Error("failed to load embedded SPA", {{"error", files.error()}});
    return std::nullopt;
  }
  return *files;
}

}  // namespace server
