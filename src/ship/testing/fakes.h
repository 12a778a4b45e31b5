// Test doubles for the ship runner: a scripted game behind the real parsing client, a
// dispatcher that performs calls at once, a fixed router, a provider that hands out
// queued actions and records every notice, and answer bodies in the game's shapes.
// Shared by the runner's tests and its benchmark; never part of the agent itself.
// Needs no test framework (runner_harness.h adds the GoogleTest-based harness).
//
// The game, the dispatcher and the provider are safe to use from the runner's thread
// and the test's thread at once; the router's answers are set before the runner runs.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "api/transport.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/time_text.h"
#include "dispatcher/dispatcher.h"
#include "nav/router.h"
#include "notice/notice.h"
#include "ship/action.h"

namespace ship {

// The game, scripted per operation: each call takes the next answer queued for its
// operation and is recorded as "<Operation> <arguments...>". A call with nothing
// queued fails like an unreachable server (nothing was sent); a call scripted with Lose
// fails like a connection cut after the request went out.
class FakeGame final : public api::ClientInterface {
 public:
  void Answer(const std::string& op, int status, std::string body) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    auto r = std::make_shared<api::HTTPResponse>();
    r->StatusCode = status;
    r->Status = api::StatusText(status);
    r->Headers = {{"Content-Type", "application/json"}};
    r->Body = std::move(body);
    answers_[op].push_back(std::move(r));
  }
  // The next call of `op` reaches the game, but its answer never comes back.
  void Lose(const std::string& op) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    answers_[op].push_back(nullptr);
  }
  std::vector<std::string> Calls() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return calls_;
  }
  size_t CallCount(const std::string& op) const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.rfind(op + " ", 0) == 0 || c == op;
    return n;
  }
  // The survey sent with the last call that carried one.
  api::Survey LastSurvey() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return last_survey_;
  }

  // Every operation of the client, recorded as "<Operation> <arguments...>".
#define HALCYRA_FAKE_GAME_OPERATION(Name, Method, Success, Answer_, params, ...)           \
  api::Answer Name(std::stop_token HALCYRA_API_PARAMS(params), const api::RequestEditors&) \
      override {                                                                           \
    return Record(#Name HALCYRA_API_ARGS(params));                                         \
  }
  HALCYRA_API_OPERATIONS(HALCYRA_FAKE_GAME_OPERATION)
#undef HALCYRA_FAKE_GAME_OPERATION

 private:
  // The call's text: strings as they are, numbers in decimal, a survey as its signature
  // (remembered for LastSurvey); an absent optional and a query record are left out.
  template <class... Arg>
  api::Answer Record(const std::string& op, const Arg&... args) EXCLUDES(mu_) {
    std::vector<std::string> words;
    (AddWord(words, args), ...);
    return Take(op, words);
  }
  static void AddWord(std::vector<std::string>& words, const std::string& s) { words.push_back(s); }
  static void AddWord(std::vector<std::string>& words, int n) {
    words.push_back(std::to_string(n));
  }
  static void AddWord(std::vector<std::string>& words, bool b) {
    words.push_back(b ? "true" : "false");
  }
  template <class T>
  void AddWord(std::vector<std::string>& words, const std::optional<T>& v) {
    if (v) AddWord(words, *v);
  }
  void AddWord(std::vector<std::string>& words, const api::Survey& survey) EXCLUDES(mu_) {
    {
      core::MutexLock lock(mu_);
      last_survey_ = survey;
    }
    words.push_back(survey.Signature);
  }
  static void AddWord(std::vector<std::string>&, const api::GetMyShipsParams&) {}
  static void AddWord(std::vector<std::string>&, const api::GetContractsParams&) {}
  static void AddWord(std::vector<std::string>&, const api::GetSystemWaypointsParams&) {}

  api::Answer Take(const std::string& op, const std::vector<std::string>& args) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    std::string call = op;
    for (const auto& a : args) call += " " + a;
    calls_.push_back(call);
    auto& queue = answers_[op];
    if (queue.empty()) {
      return core::Fail(
          core::Wrap(api::kErrNotSent, fmt::format("connection refused ({} not scripted)", op)));
    }
    api::HTTPResponsePtr r = queue.front();
    queue.pop_front();
    if (r == nullptr) return core::Fail(core::Errorf("connection reset ({} answer lost)", op));
    return r;
  }

  mutable core::Mutex mu_;
  std::map<std::string, std::deque<api::HTTPResponsePtr>> answers_ GUARDED_BY(mu_);
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  api::Survey last_survey_ GUARDED_BY(mu_);
};

// Performs each call at once on the caller's thread, without retries, and records the
// priority it was given. The caller's stop signal is ignored: a call, once submitted,
// is performed.
class ImmediateDispatcher final : public dispatcher::RequestDispatcher {
 public:
  core::Result<api::HTTPResponsePtr> Submit(std::stop_token, dispatcher::Priority priority,
                                            dispatcher::RequestFn fn) override {
    submissions_.fetch_add(1);
    last_priority_.store(priority);
    return fn({});
  }
  int Submissions() const { return submissions_.load(); }
  dispatcher::Priority LastPriority() const { return last_priority_.load(); }

 private:
  std::atomic<int> submissions_{0};
  std::atomic<dispatcher::Priority> last_priority_{-1};
};

// A router with fixed answers.
class FixedRouter final : public nav::Router {
 public:
  double buffer = 0.1;
  core::Result<int> cost = 10;
  core::Result<nav::Hop> nearest = core::Fail(nav::kErrUnreachable);

  std::map<std::string, int> costs;  // by destination, overriding `cost`
  std::set<std::string> no_fuel;     // waypoints known to sell no fuel

  double BufferPct(const std::string&) override { return buffer; }
  core::Result<int> EstimateFuelCost(const std::string&, const std::string& to) override {
    if (auto it = costs.find(to); it != costs.end()) return it->second;
    return cost;
  }
  core::Result<nav::Hop> NearestRefuelPoint(const std::string&, int, int) override {
    return nearest;
  }
  bool KnownToSellNoFuel(const std::string& waypoint) override {
    return no_fuel.count(waypoint) > 0;
  }
};

// Hands out queued actions and records every notice as a line of text.
class RecordingProvider final : public ActionProvider, public notice::NoticeSink {
 public:
  void Queue(Action a) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    actions_.push_back(std::move(a));
  }
  int Asked() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return asked_;
  }
  std::vector<std::string> Notices() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return notices_;
  }
  // Every notice but the state notices, for tests about what an action reported.
  std::vector<std::string> OtherNotices() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    std::vector<std::string> other;
    for (const auto& n : notices_) {
      if (n.rfind("state ", 0) != 0) other.push_back(n);
    }
    return other;
  }
  // The states of the state notices, in order.
  std::vector<std::string> States() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return states_;
  }
  // Blocks until `n` state notices have been sent.
  void WaitForStates(size_t n) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return states_.size() >= n; });
  }
  void WaitForAsked(int n) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    cv_.wait(mu_, [&]() REQUIRES(mu_) { return asked_ >= n; });
  }

  std::optional<Action> NextAction(const std::string&) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    ++asked_;
    cv_.notify_all();
    if (actions_.empty()) return std::nullopt;
    Action a = std::move(actions_.front());
    actions_.pop_front();
    return a;
  }
  void Notify(const notice::Notice& n) override EXCLUDES(mu_) {
    using namespace notice;
    std::visit(
        Overloaded{
            [&](const ShipMoved& m) {
              Note(fmt::format("location {} {} {}/{}", m.Ship, m.Waypoint, m.Fuel, m.FuelCapacity));
            },
            [&](const StateChanged& c) {
              const std::string state(ToText(c.State));
              Note(fmt::format("state {} {} arrival={} cooldown={} nav={}", c.Ship, state,
                               c.ArrivalTime, c.CooldownExpiry, c.NavStatus));
              core::MutexLock lock(mu_);
              states_.push_back(state);
              cv_.notify_all();
            },
            [&](const BuyDone& b) {
              Note(fmt::format("buy {} {} {} {}", b.Ship, b.Good, b.Units, b.TotalPrice));
            },
            [&](const SellDone& s) {
              Note(fmt::format("sell {} {} {} {}", s.Ship, s.Good, s.Units, s.TotalPrice));
            },
            [&](const CreditsSeen& c) { Note(fmt::format("credits {} {}", c.Ship, c.Credits)); },
            [&](const CargoChanged& c) { Note(fmt::format("cargo {} full={}", c.Ship, c.Full)); },
            [&](const CargoListed& c) {
              std::string text = fmt::format("cargo-detail {} {}/{}", c.Ship, c.Units, c.Capacity);
              for (const auto& i : c.Items) text += fmt::format(" {}x{}", i.Symbol, i.Units);
              Note(text);
            },
            [&](const MarketRead& m) { Note(fmt::format("market {} {}", m.Ship, m.Waypoint)); },
            [&](const FlightStarted& f) {
              Note(fmt::format("flight {} {}->{} {} distance={} seconds={} fuel={}", f.Ship, f.From,
                               f.To, f.Mode, f.Distance, f.Seconds, f.Fuel));
            },
            [&](const Refueled& r) {
              Note(fmt::format("refueled {} {} fuel={} price={}", r.Ship, r.Waypoint, r.Fuel,
                               r.TotalPrice));
            },
        },
        n);
  }

 private:
  void Note(std::string line) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    notices_.push_back(std::move(line));
  }

  mutable core::Mutex mu_;
  std::condition_variable_any cv_;
  std::deque<Action> actions_ GUARDED_BY(mu_);
  int asked_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> notices_ GUARDED_BY(mu_);
  std::vector<std::string> states_ GUARDED_BY(mu_);
};

// A time as the game writes it.
inline std::string At(core::TimePoint t) { return core::FormatRFC3339(t); }

// Answer bodies in the game's shapes.
inline std::string NavAnswer(const std::string& arrival, int fuel,
                             const std::string& wp = "X1-AB12-B2",
                             const std::string& status = "IN_TRANSIT",
                             const std::string& mode = "CRUISE") {
  return fmt::format(
      R"({{"data":{{"nav":{{"systemSymbol":"X1-AB12","waypointSymbol":"{}","status":"{}","flightMode":"{}",)"
      R"("route":{{"destination":{{"symbol":"{}"}},"origin":{{"symbol":"X1-AB12-A1"}},)"
      R"("departureTime":"2026-01-01T00:00:00Z","arrival":"{}"}}}},"fuel":{{"current":{},"capacity":100}}}}}})",
      wp, status, mode, wp, arrival, fuel);
}
inline std::string DockAnswer(const std::string& wp) {
  return fmt::format(
      R"({{"data":{{"nav":{{"systemSymbol":"X1-AB12","waypointSymbol":"{}","status":"DOCKED","flightMode":"CRUISE",)"
      R"("route":{{"departureTime":"2026-01-01T00:00:00Z","arrival":"2026-01-01T00:00:00Z"}}}}}}}})",
      wp);
}
inline std::string CargoJSON(int units, int capacity,
                             const std::vector<std::pair<std::string, int>>& items) {
  std::string inventory;
  for (const auto& [symbol, n] : items) {
    if (!inventory.empty()) inventory += ",";
    inventory += fmt::format(R"({{"symbol":"{}","name":"{}","units":{}}})", symbol, symbol, n);
  }
  return fmt::format(R"({{"capacity":{},"units":{},"inventory":[{}]}})", capacity, units,
                     inventory);
}
inline std::string TradeAnswer(const std::string& type, const std::string& good, int units,
                               int price, int64_t credits, const std::string& cargo) {
  return fmt::format(
      R"({{"data":{{"agent":{{"symbol":"HAL","headquarters":"X1-AB12-A1","credits":{},"startingFaction":"COSMIC","shipCount":2}},)"
      R"("cargo":{},"transaction":{{"waypointSymbol":"X1-AB12-A1","shipSymbol":"HAL-1","tradeSymbol":"{}","type":"{}",)"
      R"("units":{},"pricePerUnit":{},"totalPrice":{},"timestamp":"2026-01-01T00:00:00Z"}}}}}})",
      credits, cargo, good, type, units, price, units * price);
}
inline std::string CooldownJSON(int total, const std::string& expiration) {
  if (expiration.empty()) {
    return fmt::format(R"({{"shipSymbol":"HAL-1","totalSeconds":{},"remainingSeconds":0}})", total);
  }
  return fmt::format(
      R"({{"shipSymbol":"HAL-1","totalSeconds":{},"remainingSeconds":{},"expiration":"{}"}})",
      total, total, expiration);
}
inline std::string ExtractAnswer(const std::string& good, int units, const std::string& cargo,
                                 const std::string& cooldown) {
  return fmt::format(
      R"({{"data":{{"extraction":{{"shipSymbol":"HAL-1","yield":{{"symbol":"{}","units":{}}}}},"cooldown":{},"cargo":{}}}}})",
      good, units, cooldown, cargo);
}
inline std::string CooldownRefusal(int code, const std::string& expiration, int remaining = 40) {
  return fmt::format(
      R"({{"error":{{"code":{},"message":"cooling down","data":{{"cooldown":{{"shipSymbol":"HAL-1",)"
      R"("totalSeconds":70,"remainingSeconds":{},"expiration":"{}"}}}}}}}})",
      code, remaining, expiration);
}

}  // namespace ship
