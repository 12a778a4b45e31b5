// dashboard_feed: the real dashboard server with a scripted fleet, for the browser
// tests. It serves the embedded application, "/api/state", "/api/waypoints" and the
// event stream on a loopback port, and takes its orders as JSON lines on stdin:
//
//   {"cmd":"fleet","ships":[{ship table}...]}       what "/api/state" and the
//                                                   stream's opening snapshot list
//   {"cmd":"waypoints","waypoints":[...]}           what "/api/waypoints" lists
//                                                   (JSON null until set)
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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/value.h"
#include "events/bus.h"
#include "events/event.h"
#include "server/server.h"

namespace {

using Json = nlohmann::json;

// What the providers answer; set from stdin, read on the server's workers.
class Scripted {
 public:
  void SetShips(std::vector<server::ShipSnapshot> ships) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    ships_ = std::move(ships);
  }
  void SetWaypoints(std::vector<server::WaypointSnapshot> waypoints) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    waypoints_ = std::move(waypoints);
  }
  core::Result<server::FleetState> State() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return server::FleetState{ships_, std::nullopt};
  }
  core::Result<std::optional<std::vector<server::WaypointSnapshot>>> Waypoints() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return waypoints_;
  }

 private:
  core::Mutex mu_;
  std::vector<server::ShipSnapshot> ships_ GUARDED_BY(mu_);
  std::optional<std::vector<server::WaypointSnapshot>> waypoints_ GUARDED_BY(mu_);
};

server::ShipSnapshot ShipFrom(const Json& j) {
  server::ShipSnapshot s;
  s.symbol = j.value("symbol", "");
  s.role = j.value("role", "");
  s.status = j.value("status", "");
  s.waypoint = j.value("waypoint", "");
  s.fuel_current = j.value("fuel_current", int64_t{0});
  s.fuel_capacity = j.value("fuel_capacity", int64_t{0});
  s.cargo_used = j.value("cargo_used", int64_t{0});
  s.cargo_capacity = j.value("cargo_capacity", int64_t{0});
  return s;
}

server::WaypointSnapshot WaypointFrom(const Json& j) {
  return server::WaypointSnapshot{j.value("symbol", ""), j.value("type", ""),
                                  j.value("x", int64_t{0}), j.value("y", int64_t{0}),
                                  j.value("has_marketplace", false)};
}

// A payload entry keeps the kind a publisher in the program would give it: integers
// stay integers, reals stay reals, lists and tables travel as JSON.
core::Value ValueFrom(const Json& j) {
  if (j.is_string()) return core::Value(j.get<std::string>());
  if (j.is_boolean()) return core::Value(j.get<bool>());
  if (j.is_number_integer()) return core::Value(j.get<int64_t>());
  if (j.is_number_float()) return core::Value(j.get<double>());
  return core::Value(j);
}

// Runs one order; the text is what goes back on stdout.
std::string Handle(const Json& order, Scripted& scripted, events::EventBus& bus,
                   core::Clock& clock) {
  std::string cmd = order.value("cmd", "");
  if (cmd == "fleet") {
    std::vector<server::ShipSnapshot> ships;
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
  if (cmd == "await_subscriber") {
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!bus.HasSubscribers()) {
      if (std::chrono::steady_clock::now() > limit) return "error: no stream opened";
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return "ok";
  }
  if (cmd == "event") {
    events::PayloadMap payload;
    if (auto it = order.find("payload"); it != order.end() && it->is_object()) {
      for (const auto& [key, value] : it->items()) payload.emplace(key, ValueFrom(value));
    }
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
    if (arg == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else {
      std::cerr << "usage: dashboard_feed [--port N]\n";
      return 2;
    }
  }

  auto files = server::DashboardFiles();
  if (!files) {
    std::cerr << "dashboard_feed: " << files.error().Message() << "\n";
    return 1;
  }
  core::Clock& clock = core::RealClock();
  events::EventBus bus(clock);
  Scripted scripted;
  std::string addr = "127.0.0.1:" + std::to_string(port);
  server::Server srv(
      addr, bus, *files, [&](std::stop_token) { return scripted.State(); }, clock);
  srv.SetWaypointProvider([&](std::stop_token) { return scripted.Waypoints(); });

  std::thread serving([&] {
    auto done = srv.ListenAndServe();
    if (!done && !core::Is(done.error(), server::kErrServerClosed)) {
      std::cerr << "dashboard_feed: " << done.error().Message() << "\n";
      std::_Exit(1);
    }
  });
  while (srv.Port() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::cout << "listening " << srv.Port() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::string answer;
    try {
      answer = Handle(Json::parse(line), scripted, bus, clock);
    } catch (const std::exception& e) {
      answer = std::string("error: ") + e.what();
    }
    std::cout << answer << std::endl;
  }
  srv.Shutdown();
  serving.join();
  return 0;
}
