// dashboard_feed: the real dashboard server with a scripted fleet, for the browser
// tests. It serves the embedded application, "/api/state", "/api/waypoints",
// "/api/history", "/api/trades", "/api/learner" and the event stream on a loopback port, and takes
// its orders as JSON lines on stdin:
//
//   {"cmd":"fleet","ships":[{ship table}...]}       what "/api/state" and the
//                                                   stream's opening snapshot list
//   {"cmd":"waypoints","waypoints":[...]}           what "/api/waypoints" lists
//                                                   (JSON null until set)
//   {"cmd":"history","credits":[{"time":"RFC 3339","credits":N}...],
//    "hourly":[{"hour":"RFC 3339","purchases":N,"sales":N,"trades":N}...]}
//                                                   the stored credits and hourly
//                                                   totals "/api/history" serves
//                                                   (downsampled as the program does)
//   {"cmd":"trades","trades":[{"time":...,"ship":...,"waypoint":...,"good":...,
//    "type":...,"units":N,"pricePerUnit":N,"total":N}...],
//    "shipTotals":[{"ship":...,"bought":N,"sold":N,"trades":N}...]}
//                                                   what "/api/trades" serves (the
//                                                   limit cuts the trades)
//   {"cmd":"routes","routes":[{"from":...,"to":...,"good":...,"margin_per_unit":N,
//    "ships":[...]}...]}                            the trade_routes of "/api/state"
//                                                   (JSON null until set)
//   {"cmd":"learner","epsilon":X,"episodes":N,"last_reward":X or null,
//    "recent":[{"number":N,"route_key":...,"reward":X,"epsilon":X,
//    "was_exploit":B,"q_delta":X}...]}              what "/api/learner" serves (a
//                                                   learner with no episodes until set)
//   {"cmd":"await_subscriber"}                      returns once a stream listens
//   {"cmd":"event","type":"...","ship_id":"...","payload":{...}}
//                                                   publishes one event on the bus
//
// It prints "listening <port>" once serving, then "ok" or "error: <why>" for every
// line. Standard input closing shuts the server down. Usage:
//   dashboard_feed [--port N]      (0, the default, picks a free port)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/time_text.h"
#include "core/value.h"
#include "events/bus.h"
#include "events/event.h"
#include "history/store.h"
#include "server/history_api.h"
#include "server/server.h"

namespace {

using Json = nlohmann::json;

// What the providers answer; set from stdin, read on the server's workers.
class Scripted {
 public:
  // Replaces the whole fleet instead of merging into it: an order listing one ship leaves one
  // ship. The caller builds the vector first, so the lock is held only for the move.
  void SetShips(std::vector<server::ShipSnapshot> ships) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    ships_ = std::move(ships);
  }
  void SetWaypoints(std::vector<server::WaypointSnapshot> waypoints) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    waypoints_ = std::move(waypoints);
  }
  // Sets the optional even when the list is empty, so after {"routes":[]} the state holds an empty
  // list, which is distinct from the unset value it starts with.
  void SetRoutes(std::vector<server::RouteSnapshot> routes) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    routes_ = std::move(routes);
  }
  void SetLearner(server::LearnerSnapshot learner) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    learner_ = std::move(learner);
  }
  // Copies ships and routes under one lock, so the worker gets its own data and keeps no reference
  // into the guarded fields. The two come from separate orders, so a request between a fleet and a
  // routes order sees the new ships with the old routes.
  core::Result<server::FleetState> State() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return server::FleetState{ships_, routes_};
  }
  core::Result<server::LearnerSnapshot> Learner() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return learner_;
  }
  core::Result<std::optional<std::vector<server::WaypointSnapshot>>> Waypoints() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return waypoints_;
  }
  // Swaps both lists under one lock, so a request never pairs new credits with the previous hourly
  // totals.
  void SetHistory(std::vector<history::CreditSample> credits,
                  std::vector<history::HourlyTrades> hourly) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    credits_ = std::move(credits);
    hourly_ = std::move(hourly);
  }
  void SetLedger(std::vector<history::TradeRecord> trades,
                 std::vector<history::ShipTradeTotals> totals) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    trades_ = std::move(trades);
    totals_ = std::move(totals);
  }
  // The hours only set the window's stated start and end; neither list is filtered by them. With
  // hours at 24, a scripted sample three days old still goes through Downsample. Thinning happens
  // on the copy being returned, so the stored samples stay complete for the next request.
  core::Result<server::CreditHistory> History(int hours, core::TimePoint now) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return server::CreditHistory{hours, now - std::chrono::hours(hours), now,
                                 history::Downsample(credits_, server::kMaxHistoryPoints), hourly_};
  }
  core::Result<server::TradeLedger> Ledger(int limit, core::TimePoint now) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    // Works on a copy, so the cut below never shortens what is stored. With five trades and a
    // limit of 2 the answer holds the first two in the order's sequence, and a later request with
    // limit 5 still gets all five. The ship totals are not cut.
    server::TradeLedger out{trades_, now - server::kShipTotalsWindow, totals_};
    if (out.Trades.size() > static_cast<size_t>(limit)) out.Trades.resize(limit);
    return out;
  }

 private:
  // Guards each field below. Orders write from the main thread while the server's workers read,
  // and the readers return copies, so nothing guarded is used after the lock is released.
  core::Mutex mu_;
  std::vector<server::ShipSnapshot> ships_ GUARDED_BY(mu_);
  std::optional<std::vector<server::RouteSnapshot>> routes_ GUARDED_BY(mu_);
  server::LearnerSnapshot learner_ GUARDED_BY(mu_);
  std::optional<std::vector<server::WaypointSnapshot>> waypoints_ GUARDED_BY(mu_);
  std::vector<history::CreditSample> credits_ GUARDED_BY(mu_);
  std::vector<history::HourlyTrades> hourly_ GUARDED_BY(mu_);
  std::vector<history::TradeRecord> trades_ GUARDED_BY(mu_);
  std::vector<history::ShipTradeTotals> totals_ GUARDED_BY(mu_);
};

// A time text of an order; a bad one fails the order.
core::TimePoint TimeFrom(const Json& j) {
  // Throws on a bad time, and get() throws on a value that is not a string. The loop in main turns
  // either into an "error: ..." answer. Orders parse all their times before calling a setter, so
  // the earlier data stays in place.
  auto t = core::ParseRFC3339(j.get<std::string>());
  if (!t) throw std::runtime_error(t.error().Message());
  return *t;
}

// Absent keys take the default, while a key of the wrong kind throws and fails the order. The
// defaults are int64_t{0} because value() reads the number as the type of its default; a plain 0
// would read it as int.
server::ShipSnapshot ShipFrom(const Json& j) {
  server::ShipSnapshot s;
  s.Symbol = j.value("symbol", "");
  s.Role = j.value("role", "");
  s.Status = j.value("status", "");
  s.Waypoint = j.value("waypoint", "");
  s.FuelCurrent = j.value("fuel_current", int64_t{0});
  s.FuelCapacity = j.value("fuel_capacity", int64_t{0});
  s.CargoUsed = j.value("cargo_used", int64_t{0});
  s.CargoCapacity = j.value("cargo_capacity", int64_t{0});
  return s;
}

// Filled by position, so the arguments must stay in the order of the struct's fields. Absent keys
// default as in ShipFrom.
server::WaypointSnapshot WaypointFrom(const Json& j) {
  return server::WaypointSnapshot{j.value("symbol", ""), j.value("type", ""),
                                  j.value("x", int64_t{0}), j.value("y", int64_t{0}),
                                  j.value("has_marketplace", false)};
}

// A payload entry keeps the kind a publisher in the program would give it: integers
// stay integers, reals stay reals, lists and tables travel as JSON.
core::Value ValueFrom(const Json& j) {
  // The JSON spelling decides the kind: 5 becomes an int64_t, 5.0 a double. A null matches none of
  // the tests and is passed on as JSON with the lists and tables.
  if (j.is_string()) return core::Value(j.get<std::string>());
  if (j.is_boolean()) return core::Value(j.get<bool>());
  if (j.is_number_integer()) return core::Value(j.get<int64_t>());
  if (j.is_number_float()) return core::Value(j.get<double>());
  return core::Value(j);
}

// Runs one order; the text is what goes back on stdout.
std::string Handle(const Json& order, Scripted& scripted, events::EventBus& bus,
                   core::Clock& clock) {
  // A line that is valid JSON but not an object throws here and is answered as an error. An object
  // without "cmd" gives an empty name and ends at the unknown command answer.
  std::string cmd = order.value("cmd", "");
  if (cmd == "fleet") {
    std::vector<server::ShipSnapshot> ships;
    // at() throws when the list is missing. Since the new list is built apart and handed over only
    // when complete, a bad order leaves the previous fleet being served.
    for (const auto& s : order.at("ships")) ships.push_back(ShipFrom(s));
    scripted.SetShips(std::move(ships));
    return "ok";
  }
  if (cmd == "waypoints") {
    std::vector<server::WaypointSnapshot> waypoints;
    for (const auto& w : order.at("waypoints")) waypoints.push_back(WaypointFrom(w));
    scripted.SetWaypoints(std::move(waypoints));
    return "ok";
  }
  if (cmd == "routes") {
    std::vector<server::RouteSnapshot> routes;
    for (const auto& r : order.at("routes")) {
      routes.push_back({r.value("from", ""), r.value("to", ""), r.value("good", ""),
                        r.value("margin_per_unit", int64_t{0}),
                        r.value("ships", std::vector<std::string>{})});
    }
    scripted.SetRoutes(std::move(routes));
    return "ok";
  }
  if (cmd == "learner") {
    server::LearnerSnapshot learner;
    learner.Epsilon = order.value("epsilon", 0.0);
    learner.Episodes = order.value("episodes", uint64_t{0});
    // value() would throw on a null that is present, so the key is looked up by hand. Null or
    // absent leaves LastReward as a fresh snapshot has it. The whole learner is replaced each
    // time: an order without "epsilon" sets it to 0 and does not keep the last one.
    if (auto it = order.find("last_reward"); it != order.end() && it->is_number()) {
      learner.LastReward = it->get<double>();
    }
    for (const auto& e : order.value("recent", Json::array())) {
      learner.Recent.push_back({e.value("number", uint64_t{0}), e.value("route_key", ""),
                                e.value("reward", 0.0), e.value("epsilon", 0.0),
                                e.value("was_exploit", false), e.value("q_delta", 0.0)});
    }
    scripted.SetLearner(std::move(learner));
    return "ok";
  }
  if (cmd == "history") {
    std::vector<history::CreditSample> credits;
    // Both lists are optional, but the order replaces both: one with only "hourly" empties the
    // credits.
    for (const auto& c : order.value("credits", Json::array())) {
      // Time and credits are required here and throw when absent; in the hourly rows only the hour
      // is, and the counts default to 0.
      credits.push_back({TimeFrom(c.at("time")), c.at("credits").get<int64_t>()});
    }
    std::vector<history::HourlyTrades> hourly;
    for (const auto& h : order.value("hourly", Json::array())) {
      hourly.push_back({TimeFrom(h.at("hour")), h.value("purchases", int64_t{0}),
                        h.value("sales", int64_t{0}), h.value("trades", int64_t{0})});
    }
    scripted.SetHistory(std::move(credits), std::move(hourly));
    return "ok";
  }
  if (cmd == "trades") {
    std::vector<history::TradeRecord> trades;
    for (const auto& t : order.value("trades", Json::array())) {
      trades.push_back({TimeFrom(t.at("time")), t.value("ship", ""), t.value("waypoint", ""),
                        t.value("good", ""), t.value("type", ""), t.value("units", int64_t{0}),
                        t.value("pricePerUnit", int64_t{0}), t.value("total", int64_t{0})});
    }
    std::vector<history::ShipTradeTotals> totals;
    // The totals are taken as given and not added up from the trades above, so a test may script
    // totals that differ from the listed trades.
    for (const auto& t : order.value("shipTotals", Json::array())) {
      totals.push_back({t.value("ship", ""), t.value("bought", int64_t{0}),
                        t.value("sold", int64_t{0}), t.value("trades", int64_t{0})});
    }
    scripted.SetLedger(std::move(trades), std::move(totals));
    return "ok";
  }
  if (cmd == "await_subscriber") {
    // Waits on the real steady clock for up to 20 seconds, looking every 5 ms. The wait blocks the
    // loop that reads stdin, so an "event" line sent after this one is not handled before a stream
    // has subscribed or the wait has failed.
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!bus.HasSubscribers()) {
      if (std::chrono::steady_clock::now() > limit) return "error: no stream opened";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "ok";
  }
  if (cmd == "event") {
    events::PayloadMap payload;
    // A payload that is absent or not an object is published as an empty map, not refused.
    if (auto it = order.find("payload"); it != order.end() && it->is_object()) {
      for (const auto& [key, value] : it->items()) payload.emplace(key, ValueFrom(value));
    }
    // The type is required: at() throws before anything is published. The payload becomes a shared
    // pointer to a const map, so its holders share one copy that none of them can change through
    // it.
    bus.Publish(events::Event{order.at("type").get<std::string>(), order.value("ship_id", ""),
                              std::make_shared<const events::PayloadMap>(std::move(payload)),
                              clock.Now()});
    return "ok";
  }
  return "error: unknown command \"" + cmd + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The bound check keeps ++i inside argv, so a trailing "--port" without a number ends in the
    // usage message.
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: dashboard_feed [--port N]\n";
      return 2;
    }
  }

  // Loaded before the port is opened, so a failure exits with 1 and "listening" is never printed.
  auto files = server::DashboardFiles();
  if (!files) {
    std::cerr << "dashboard_feed: " << files.error().Message() << "\n";
    return 1;
  }
  core::Clock& clock = core::RealClock();
  // The bus and the scripted data are declared before the server because it refers to them,
  // through its providers among others. Locals are destroyed in reverse order, so the server goes
  // first.
  events::EventBus bus(clock);
  Scripted scripted;
  std::string addr = "127.0.0.1:" + std::to_string(port);
  server::Server srv(
      addr, bus, *files,
      server::Providers{
          .State = [&](std::stop_token) { return scripted.State(); },
          .Waypoints = [&](std::stop_token) { return scripted.Waypoints(); },
          .History = [&](std::stop_token,
                         int hours) { return scripted.History(hours, clock.Now()); },
          .Trades = [&](std::stop_token, int limit) { return scripted.Ledger(limit, clock.Now()); },
          .Learner = [&](std::stop_token) { return scripted.Learner(); },
      },
      clock);

  // ListenAndServe holds its thread until the server stops, so it runs apart from the stdin loop.
  // kErrServerClosed is how an ordered shutdown ends and is not reported.
  std::thread serving([&] {
    auto done = srv.ListenAndServe();
    if (!done && !core::Is(done.error(), server::kErrServerClosed)) {
      std::cerr << "dashboard_feed: " << done.error().Message() << "\n";
      // Ends the whole process at once. If this thread merely returned after a failed start, the
      // main thread would wait for a port that never comes.
      std::_Exit(1);
    }
  });
  while (srv.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Reports the port actually bound, which differs from the argument when that was 0. endl
  // flushes, so a test reading through a pipe sees the line at once.
  std::cout << "listening " << srv.Port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    // A blank line gets no answer, so a caller that counts answers must not wait for one.
    if (line.empty()) continue;
    std::string answer;
    // Parse errors and bad fields cost only their own line: the exception becomes its answer and
    // the loop goes on to the next order.
    try {
      answer = Handle(Json::parse(line), scripted, bus, clock);
    } catch (const std::exception& e) {
      answer = std::string("error: ") + e.what();
    }
    std::cout << answer << std::endl;
  }
  // Shutdown has to come before join, since the serving thread returns only once the server is
  // closed. The join cannot be left out either: destroying a joinable std::thread terminates the
  // process.
  srv.Shutdown();
  serving.join();
  return 0;
}
