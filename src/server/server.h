// Server: the dashboard's HTTP side. It serves the browser application from an
// embedded file tree, the fleet as JSON ("/api/state"), the home system's waypoints
// as JSON ("/api/waypoints"), the route learner as it stands ("/api/learner") and a
// server-sent-events stream ("/api/events") that forwards every event of the bus to the
// browser. It is read-only: nothing a browser sends changes the system, and there is no
// authentication: by default it listens on every interface (see README.md for
// restricting it).
//
// "/metrics" answers the system's metrics in the Prometheus text format when a metrics
// provider is given; the provider reads only what the process already knows.
//
// Connections arrive at a gate (server/gate.h) that waits for each request head on one
// event loop, with a total deadline, a size cap and a limit of connections per client
// address, answers only GET and HEAD, and refuses request bodies; a request that
// passes runs on a worker of a fixed pool, and its answer ends the connection. An open
// event stream holds its worker for as long as it stays open, so the pool has room for
// `max_streams` streams plus spare workers for every other route; a stream beyond the
// limit is answered 503 at once instead of starving the JSON routes and the
// application's files.
//
// Thread-safe: ListenAndServe blocks on one thread; Shutdown, Port and OpenStreams may
// be called from any other. The server must outlive its
// ListenAndServe call (join the thread that runs it before destroying the server).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/embed.h"
#include "core/error.h"
#include "events/bus.h"
#include "obs/log.h"
#include "server/history_api.h"

namespace server {

// One ship as "/api/state" and the opening fleet snapshot show it.
struct ShipSnapshot {
  std::string Symbol;
  std::string Role;
  std::string Status;  // the ship runner's stored state
  std::string Waypoint;
  int64_t FuelCurrent = 0;
  int64_t FuelCapacity = 0;
  int64_t CargoUsed = 0;
  int64_t CargoCapacity = 0;
};

struct RouteSnapshot {
  std::string From;
  std::string To;
  std::string Good;
  int64_t MarginPerUnit = 0;
  std::vector<std::string> Ships;  // the traders working it
};

struct FleetState {
  std::vector<ShipSnapshot> Ships;
  // The lanes the fleet's trade plan holds now, as the "route_update" events list them,
  // so a page opened late shows them before the next event. Absent (JSON null) when no
  // provider fills it.
  std::optional<std::vector<RouteSnapshot>> TradeRoutes;
};

// One of the route learner's latest episodes, as an "rl_episode" event tells it.
struct EpisodeSnapshot {
  uint64_t Number = 0;  // the learner's episode count once this one was counted
  std::string RouteKey;
  double Reward = 0;
  double Epsilon = 0;
  bool WasExploit = false;
  double QDelta = 0;
};

// The route learner as "/api/learner" shows it.
struct LearnerSnapshot {
  double Epsilon = 0;
  uint64_t Episodes = 0;
  std::optional<double> LastReward;     // JSON null before the first episode
  std::vector<EpisodeSnapshot> Recent;  // oldest first
};

struct WaypointSnapshot {
  std::string Symbol;
  std::string Type;
  int64_t X = 0;
  int64_t Y = 0;
  bool HasMarketplace = false;
};

// Providers run on the request's worker and are handed a stop signal that fires when
// the server shuts down, or, for an event stream, once a write to the client fails.
using StateProvider = std::function<core::Result<FleetState>(std::stop_token)>;
// An absent list means "nothing known yet" and is answered as JSON null.
using WaypointProvider =
    std::function<core::Result<std::optional<std::vector<WaypointSnapshot>>>(std::stop_token)>;

// The exposition text and its content type.
struct MetricsPage {
  std::string Text;
  std::string ContentType;
};
using MetricsProvider = std::function<core::Result<MetricsPage>(std::stop_token)>;
using LearnerProvider = std::function<core::Result<LearnerSnapshot>(std::stop_token)>;

// What the data routes answer from, all given at construction. A route whose provider
// is empty gets the application instead; without `State` neither "/api/state" nor the
// streams' opening snapshot exists. "/api/history", "/api/trades" and "/api/learner"
// answer GET only, and a bad query parameter is answered 400 with the reason.
struct Providers {
  StateProvider State;         // "/api/state" and the streams' opening snapshot
  WaypointProvider Waypoints;  // "/api/waypoints"
  HistoryProvider History;     // "/api/history"
  TradesProvider Trades;       // "/api/trades"
  MetricsProvider Metrics;     // "/metrics"
  LearnerProvider Learner;     // "/api/learner"
};

// What ListenAndServe returns once Shutdown has stopped it.
extern const core::Error kErrServerClosed;

inline constexpr int kMaxStreams = 128;
inline constexpr core::Duration kHeartbeatInterval = std::chrono::seconds(30);

struct ServerOptions {
  // How often an idle stream sends ": heartbeat", so proxies and browsers keep it open.
  core::Duration HeartbeatInterval = kHeartbeatInterval;
  // Event streams open at once; one more is refused with 503.
  int MaxStreams = kMaxStreams;
  // Workers beyond the streams' share, for every other request.
  int SpareWorkers = 32;
  // Time from a connection's accept to the last byte of its request head.
  core::Duration RequestDeadline = std::chrono::seconds(10);
  // Connections one client address may hold at once: above the stream limit, so a
  // dashboard's tabs never meet it first.
  int MaxConnectionsPerClient = 2 * kMaxStreams;
  // Connections all clients together may hold at once. Each costs a descriptor, two
  // more while its request is served: this stays below the usual limit of 1024.
  int MaxConnections = 448;
};

class Server {
 public:
  // `addr` is "host:port"; an empty host listens on every interface and port 0 picks
  // a free port (see Port). Without `files` only the API routes answer. `clock` stamps
  // the snapshot and paces the heartbeats. `bus` and `clock` must outlive the server.
  Server(std::string addr, events::EventBus& bus, std::optional<core::EmbeddedFS> files,
         Providers providers, core::Clock& clock, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the address and serves until Shutdown, then returns kErrServerClosed once
  // every request in progress has ended. Binding failures and a failing listener are
  // returned as other errors. Call it once.
  core::Result<void> ListenAndServe();

  // Ends every open stream and stops ListenAndServe; a later ListenAndServe returns
  // kErrServerClosed at once. Safe to call more than once and before serving.
  void Shutdown();

  // The bound port once ListenAndServe has bound it, else 0.
  int Port() const;

  // Event streams open right now.
  int OpenStreams() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the server as the dashboard's background task does: logs "dashboard server
// starting" with `addr`, serves until Shutdown, and logs "dashboard server failed"
// with the error at ERROR level when serving ended for any other reason.
void Serve(Server& server, const std::string& addr, const obs::Logger& log);

// The browser application compiled into the program (web/dist made the root).
// Fails when the tree holds no "index.html".
core::Result<core::EmbeddedFS> DashboardFiles();

// DashboardFiles for start-up: on failure logs "failed to load embedded SPA" with the
// error at ERROR level and returns nothing, and the caller ends start-up.
std::optional<core::EmbeddedFS> LoadDashboardFiles(const obs::Logger& log);

}  // namespace server
