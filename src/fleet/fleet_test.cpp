// The fleet's role rules, offer scoring and purchase rule as tables, and the bootstrap
// over a scripted game: paging, the start-of-game role rules, probe posting, the
// runners' starting states and the hauler walks.
#include "fleet/fleet.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/adapters.h"
#include "core/stop.h"
#include "core/time_text.h"
#include "db/queries.h"
#include "fleet/route_refresh.h"
#include "market/warmup.h"
#include "ship/testing/runner_harness.h"
#include "strategy/router.h"

namespace fleet {

// The steps of the fleet's loops, one at a time.
class FleetManagerTestPeer {
 public:
  static void ScaleTick(FleetManager& fleet, std::stop_token stop) { fleet.ScaleTick(stop); }
  // Both wrappers hand over the symbols of the ships that have a runner at this moment, so a role
  // walk covers the running fleet as it stands when the call is made.
  static void ReassignScoutsToOriginalRoles(FleetManager& fleet) {
    fleet.roles_.ReassignScoutsToOriginalRoles(fleet.runners_.Symbols());
  }
  static void ReassignHaulers(FleetManager& fleet) {
    fleet.roles_.ReassignHaulersToTrader(fleet.runners_.Symbols());
  }
};

namespace {

using namespace std::chrono_literals;
using strategy::kRoleHauler;
using strategy::kRoleMiner;
using strategy::kRoleProbe;
using strategy::kRoleScout;
using strategy::kRoleSiphoner;
using strategy::kRoleTrader;

// The table fixes the order of the rules. The probe frame wins over a mining laser and 80 cargo,
// mining wins over a siphon, and cargo decides when no such mount is fitted. The cargo bound is
// inclusive: 40 makes a hauler, 39 a trader. Mount names match in either case, frames do not.
TEST(InferRoleTest, Table) {
  struct Case {
    ShipCapabilities Caps;
    strategy::ShipRole Want;
  };
  const Case cases[] = {
      {{"FRAME_PROBE", {"MOUNT_MINING_LASER_II"}, 80}, kRoleProbe},
      {{"frame_probe", {}, 0}, kRoleTrader},  // the frame is compared as written
      {{"FRAME_DRONE", {"mount_gas_siphon_i"}, 15}, kRoleSiphoner},
      {{"FRAME_FRIGATE", {"MOUNT_GAS_SIPHON_I", "MOUNT_MINING_LASER_I"}, 40}, kRoleMiner},
      {{"FRAME_DRONE", {"MOUNT_MINING_DRILL"}, 10}, kRoleMiner},
      {{"FRAME_SHUTTLE", {"MOUNT_SENSOR_ARRAY_I"}, 39}, kRoleTrader},
      {{"FRAME_SHUTTLE", {}, 40}, kRoleHauler},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InferRole(c.Caps), c.Want) << c.Caps.Frame << " cargo " << c.Caps.CargoCapacity;
  }
}

// The purchase rule: the earner repaid soonest within the horizon, bought only if the
// credits after it stay above what the fleet keeps; probes only when no earner qualifies.
TEST(PurchaseRuleTest, PaybackAndWorkingCapital) {
  // Payback in the cases below is price over hourly earnings. The shuttle costs 60000, so 40000 an
  // hour repays it in 1.5 hours; the hauler at 100000 an hour takes 1 hour.
  const ShipyardOffer shuttle{.Type = "SHUTTLE", .PurchasePrice = 60000, .CargoCapacity = 40};
  const ShipyardOffer hauler{.Type = "HAULER", .PurchasePrice = 100000, .CargoCapacity = 80};
  const ShipyardOffer probe{.Type = "SHIP_PROBE", .PurchasePrice = 20000};
  // PerHour is the figure the cases vary; yard and role stay the same, so a changed verdict comes
  // from the money alone.
  auto trader = [](const ShipyardOffer& o, double per_hour) {
    return Candidate{.Offer = o, .Shipyard = "Y", .Role = kRoleTrader, .PerHour = per_hour};
  };
  // PerHour keeps its default here. The WantedProbe flag, not a payback, is what makes this
  // candidate eligible.
  const Candidate wanted_probe{
      .Offer = probe, .Shipyard = "Y", .Role = kRoleProbe, .WantedProbe = true};
  using V = PurchaseDecision::Verdict;
  struct Case {
    const char* Name;
    int64_t Credits, Keep;
    std::vector<Candidate> Offers;
    V Want;
    std::string Type;
  };
  // Both bounds are inclusive. Credits of 160000 cover keep plus price exactly (100000 + 60000),
  // and 60000 / 30000 is exactly the 2 hour horizon, while 29999 an hour falls just past it. In
  // the waiting case 150000 would pay for the shuttle (60000 + 60000) but not the hauler (60000 +
  // 100000), and the rule still holds out for the hauler.
  const Case cases[] = {
      {"credits one short of keep plus price",
       159999,
       100000,
       {trader(shuttle, 40000)},
       V::kWaitForCredits,
       "SHUTTLE"},
      {"credits exactly keep plus price",
       160000,
       100000,
       {trader(shuttle, 40000)},
       V::kBuy,
       "SHUTTLE"},
      {"a role with no work", 1000000, 0, {trader(shuttle, 0)}, V::kNoWork, ""},
      {"payback just inside the horizon", 1000000, 0, {trader(shuttle, 30000)}, V::kBuy, "SHUTTLE"},
      {"payback just outside the horizon", 1000000, 0, {trader(shuttle, 29999)}, V::kNoWork, ""},
      {"the soonest payback wins",
       1000000,
       0,
       {trader(shuttle, 40000), trader(hauler, 100000)},
       V::kBuy,
       "HAULER"},
      {"the best is waited for, not a lesser one bought",
       150000,
       60000,
       {trader(shuttle, 40000), trader(hauler, 100000)},
       V::kWaitForCredits,
       "HAULER"},
      {"a probe only when no earner qualifies",
       1000000,
       0,
       {trader(shuttle, 1000), wanted_probe},
       V::kBuy,
       "SHIP_PROBE"},
      {"an earner before a probe",
       1000000,
       0,
       {wanted_probe, trader(shuttle, 40000)},
       V::kBuy,
       "SHUTTLE"},
  };
  for (const auto& c : cases) {
    const PurchaseDecision d = ChoosePurchase(c.Credits, c.Keep, c.Offers, 2.0);
    EXPECT_EQ(d.Outcome, c.Want) << c.Name;
    // The kNoWork cases carry an empty Type and their Pick is not compared, since there the
    // verdict is the whole answer.
    if (c.Want != V::kNoWork) {
      EXPECT_EQ(d.Pick.Offer.Type, c.Type) << c.Name;
    }
  }
  // CreditsNeeded is the balance to reach, keep plus price, not the shortfall: 160000 here,
  // although a single credit is lacking.
  const PurchaseDecision wait = ChoosePurchase(159999, 100000, {trader(shuttle, 40000)}, 2.0);
  EXPECT_EQ(wait.CreditsNeeded, 160000);
  EXPECT_DOUBLE_EQ(ChoosePurchase(1000000, 0, {trader(shuttle, 40000)}, 2.0).PaybackHours, 1.5);
}

// A ship on offer is judged differently from one already owned. 40 cargo without mounts is a
// trader here, where InferRole calls it a hauler. An offer with neither cargo nor a known mount
// gets the empty role, meaning there is no use for it.
TEST(OfferTest, RolesAndReserve) {
  struct Case {
    ShipyardOffer Offer;
    strategy::ShipRole Want;
  };
  const Case cases[] = {
      {{.Type = "SHIP_LIGHT_SHUTTLE", .CargoCapacity = 40}, kRoleTrader},
      {{.Type = "SHIP_MINING_DRONE", .CargoCapacity = 15, .MountSymbols = {"mount_mining_laser_i"}},
       kRoleMiner},
      {{.Type = "SHIP_SIPHON_DRONE", .CargoCapacity = 15, .MountSymbols = {"MOUNT_GAS_SIPHON_I"}},
       kRoleSiphoner},
      {{.Type = "SHIP_PROBE"}, kRoleProbe},
      {{.Type = "SHIP_INTERCEPTOR"}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RoleForOffer(c.Offer), c.Want) << c.Offer.Type;
  // Four ships hold back 200000, which is 50000 a ship; the growth tests count on the same rate
  // when two ships keep 100000.
  EXPECT_EQ(CreditReserve(4), 200000);

  api::ShipyardShip listed;
  listed.Type = "SHIP_LIGHT_HAULER";
  listed.PurchasePrice = 95000;
  listed.Frame.Symbol = "FRAME_LIGHT_FREIGHTER";
  listed.Frame.FuelCapacity = 600;
  // Two holds of 40 add up to 80, whichever case their symbol is written in. The hold without a
  // capacity adds nothing, and the crew quarters do not count although they state a capacity of
  // 40.
  listed.Modules = {{.Symbol = "MODULE_CARGO_HOLD_II", .Capacity = 40},
                    {.Symbol = "module_cargo_hold_ii", .Capacity = 40},
                    {.Symbol = "MODULE_CARGO_HOLD_I"},
                    {.Symbol = "MODULE_CREW_QUARTERS_I", .Capacity = 40}};
  EXPECT_EQ(OfferFrom(listed).CargoCapacity, 80);
}

// The system is the text before the second dash. A symbol with fewer than two dashes comes back
// whole, the empty one included.
TEST(SystemOfTest, Table) {
  EXPECT_EQ(nav::SystemSymbolOf("X1-AB12-C3"), "X1-AB12");
  EXPECT_EQ(nav::SystemSymbolOf("X1-AB12"), "X1-AB12");
  EXPECT_EQ(nav::SystemSymbolOf("HOME"), "HOME");
  EXPECT_EQ(nav::SystemSymbolOf(""), "");
}

// A ship record in the game's shape.
struct ShipSpec {
  // The defaults describe a docked command frigate with a full tank and no cargo space, so each
  // test spells out just the fields its case turns on. Role is the registration role the game
  // reports, not the role the fleet works out.
  std::string Symbol;
  std::string Role = "COMMAND";
  std::string Frame = "FRAME_FRIGATE";
  std::vector<std::string> Mounts;
  int Cargo = 0;
  int Fuel = 100, FuelCapacity = 100;
  std::string Status = "DOCKED";
  std::string Waypoint = "X1-AB12-A1";
  // When unset, the matching JSON key is left out altogether instead of being written as null.
  std::optional<core::TimePoint> Cooldown;
  std::optional<core::TimePoint> Arrival;
};

// The system symbol is derived from the waypoint, so the two cannot disagree in a test's ship.
nlohmann::json ShipJSON(const ShipSpec& s) {
  // An explicit array is needed because a default json value is null, and a ship without mounts
  // would otherwise be written as null instead of an empty list.
  nlohmann::json mounts = nlohmann::json::array();
  for (const auto& m : s.Mounts) mounts.push_back({{"symbol", m}});
  // The route's destination is the same waypoint as the nav position, so a ship in transit is
  // listed at the place it is flying to.
  nlohmann::json route = {{"destination", {{"symbol", s.Waypoint}}}};
  if (s.Arrival) route["arrival"] = core::FormatRFC3339(*s.Arrival);
  // The cooldown object is present for every ship; the expiration inside it is what tells a
  // cooling ship from a ready one.
  nlohmann::json cooldown = {{"shipSymbol", s.Symbol}};
  if (s.Cooldown) cooldown["expiration"] = core::FormatRFC3339(*s.Cooldown);
  return {{"symbol", s.Symbol},
          {"registration", {{"role", s.Role}}},
          {"nav",
           {{"systemSymbol", nav::SystemSymbolOf(s.Waypoint)},
            {"waypointSymbol", s.Waypoint},
            {"status", s.Status},
            {"flightMode", "CRUISE"},
            {"route", route}}},
          {"frame", {{"symbol", s.Frame}}},
          {"mounts", mounts},
          {"cargo", {{"capacity", s.Cargo}, {"units", 0}, {"inventory", nlohmann::json::array()}}},
          {"cooldown", cooldown},
          {"fuel", {{"current", s.Fuel}, {"capacity", s.FuelCapacity}}}};
}

// All waypoints share one type and the coordinates 0,0, so what a test gets from them depends on
// their traits and order, not on distances.
nlohmann::json Waypoint(const std::string& symbol, std::vector<std::string> traits) {
  nlohmann::json t = nlohmann::json::array();
  for (const auto& x : traits) t.push_back({{"symbol", x}});
  return {{"symbol", symbol}, {"type", "PLANET"}, {"systemSymbol", nav::SystemSymbolOf(symbol)},
          {"x", 0},           {"y", 0},           {"traits", t}};
}

// Each call is kept as one string in call order, "ship@waypoint" for a location and
// "ship->waypoint" for a target. A test can thus tell a probe that was merely registered from one
// that was sent somewhere.
class RecordingProbes final : public ProbePoster {
 public:
  void SetShipLocation(const std::string& ship, const std::string& wp) override {
    locations.push_back(ship + "@" + wp);
  }
  void SetTargetWaypoint(const std::string& ship, const std::string& wp) override {
    targets.push_back(ship + "->" + wp);
  }
  std::vector<std::string> locations, targets;
};

class RecordingListener final : public FleetListener {
 public:
  void SystemIdentified(const std::string& system) override { systems.push_back(system); }
  void ShipJoined(const ShipSummary& ship, const strategy::ShipRole& role) override {
    joined.push_back(ship.Symbol + ":" + role);
  }
  std::vector<std::string> systems, joined;
};

// Which optional collaborators the fleet manager is built with.
struct Wiring {
  // A flag left false puts a null pointer into FleetDeps for that collaborator, so a test also
  // shows how the fleet behaves without it.
  bool Roles = false;
  bool Warmup = false;
  bool Probes = false;
  bool Buyer = false;
  bool Work = false;
};

// The work waiting for a new ship, as a test sets it.
class FakeWork final : public WorkOutlook {
 public:
  // The ship's figures are ignored, so every offer is estimated to earn the same. The default of 0
  // means no trader is worth buying until a test sets PerHour.
  double TradingPerHour(int, int) override { return PerHour; }
  double WorkingCapital() override { return Capital; }
  // The list is handed out in the order the test left it; a test that cares about watching order
  // has to sort it first.
  std::vector<WatchedMarket> MarketsToWatch(std::stop_token) override { return Markets; }
  double PerHour = 0;
  double Capital = 0;
  std::vector<WatchedMarket> Markets;
};

// A fleet manager over the scripted game, with a real database, cache and router.
class FleetWorld {
 public:
  // Start-up's tries of a waypoint page follow one another without waiting.
  explicit FleetWorld(Wiring wiring = {})
      : fleet_(Deps(wiring),
               FleetTimings{.BootstrapRetry = {.Attempts = 3, .FirstDelay = 0s, .MaxDelay = 0s}}) {}
  // Runners work with the harness, database and cache, so they are stopped before any member goes
  // away.
  ~FleetWorld() { fleet_.StopAll(); }

  // One trade of `ship`'s in the history, of one unit at `total`.
  void Trade(const std::string& ship, const std::string& type, int64_t total) {
    // A failed assertion returns from this helper alone; the calling test runs on, with the
    // failure recorded. One unit per trade makes the unit price equal the total.
    ASSERT_TRUE(db::Queries(*h_.Database)
                    .InsertTradeRecord({}, {.ShipSymbol = ship,
                                            .WaypointSymbol = "X1-AB12-A1",
                                            .TradeSymbol = "IRON",
                                            .Type = type,
                                            .Units = 1,
                                            .PricePerUnit = total,
                                            .TotalPrice = total}));
  }

  // Scripts the fleet listing in pages of 20 with `total` as the listing's total, and a
  // one-page waypoint listing.
  void Script(const std::vector<ShipSpec>& ships, const std::vector<nlohmann::json>& waypoints,
              std::optional<int> total = std::nullopt) {
    const int n = int(ships.size());
    // The start == 0 test lets an empty fleet still get its one empty page. With 45 ships the loop
    // runs for 0, 20 and 40, giving pages numbered 1, 2 and 3.
    for (int start = 0; start == 0 || start < n; start += 20) {
      // A total passed by the test replaces the true count, which lets a listing promise more
      // ships than it delivers.
      nlohmann::json page = {
          {"data", nlohmann::json::array()},
          {"meta", {{"total", total.value_or(n)}, {"page", start / 20 + 1}, {"limit", 20}}}};
      // The min cuts the last page short: of 45 ships, page 3 holds numbers 40 to 44.
      for (int i = start; i < std::min(n, start + 20); ++i)
        page["data"].push_back(ShipJSON(ships[i]));
      // Answers to one operation are served in the order they were scripted, so the pages have to
      // be added first to last.
      h_.Game->Answer("GetMyShips", 200, page.dump());
    }
    // The total equals what this single page holds, so the waypoint paging is satisfied after one
    // call.
    nlohmann::json listing = {{"data", waypoints},
                              {"meta", {{"total", waypoints.size()}, {"page", 1}, {"limit", 20}}}};
    h_.Game->Answer("GetSystemWaypoints", 200, listing.dump());
  }

  // The roles come from the router itself, the object the fleet writes to through its role book,
  // and line up with the names asked for.
  std::vector<strategy::ShipRole> Roles(const std::vector<std::string>& ships) {
    std::vector<strategy::ShipRole> roles;
    for (const auto& s : ships) roles.push_back(roles_.GetRole(s));
    return roles;
  }

  // A failed read and an unknown symbol both give nullopt, so callers assert on the result before
  // using it.
  std::optional<db::Ship> Row(const std::string& symbol) {
    auto rows = db::Queries(*h_.Database).ListShips({});
    if (!rows) return std::nullopt;
    for (auto& r : *rows) {
      if (r.Symbol == symbol) return r;
    }
    return std::nullopt;
  }

  // The symbols of the fleet's running ships.
  std::vector<std::string> Ships() {
    std::vector<std::string> ships;
    for (const auto& [symbol, runner] : fleet_.GetShipRunners()) ships.push_back(symbol);
    return ships;
  }

  // Members are built in the order they are declared. The harness comes first because the cache,
  // monitor, credits reader and scaler below take its database, clock, dispatcher and markets by
  // reference.
  ship::RunnerHarness h_;
  nav::WaypointCache cache_{*h_.Database, h_.Writer};
  market::WarmupMonitor warmup_{h_.Markets, cache_};
  app::WarmupForFleet warmup_check_{warmup_};
  strategy::StrategyRouter roles_;
  app::RouterForFleet book_{roles_, nullptr};
  RecordingProbes probes_;
  RecordingListener listener_;
  FakeWork work_;
  // Declared ahead of the credits reader, whose callback writes into it, so the vector outlives
  // the reader.
  std::vector<int64_t> credits_seen_;
  CreditsReader credits_{std::make_shared<api::ClientWithResponses>(h_.Game), h_.Dispatcher,
                         h_.Clock, [this](int64_t credits) { credits_seen_.push_back(credits); }};
  // The scaler exists in every world, wired into the fleet or not, which lets a test ask it for
  // statistics directly.
  FleetScaler scaler_{std::make_shared<api::ClientWithResponses>(h_.Game),
                      h_.Dispatcher,
                      h_.Database.get(),
                      cache_,
                      h_.Clock,
                      h_.Log};
  // Kept last: its constructor takes references and pointers to the members above, and it is the
  // first to be destroyed.
  FleetManager fleet_;

 private:
  // Runs while fleet_ is being initialised, when every member declared before it is already
  // complete. A collaborator added here must therefore be declared above fleet_.
  FleetDeps Deps(const Wiring& w) {
    return FleetDeps{.Dispatcher = h_.Dispatcher,
                     .States = h_.States,
                     .Writer = h_.Writer,
                     .Router = h_.Router,
                     .Cache = cache_,
                     .Client = std::make_shared<api::ClientWithResponses>(h_.Game),
                     .Actions = roles_,
                     .Markets = h_.Markets,
                     .Credits = credits_,
                     .Clock = h_.Clock,
                     .Log = h_.Log,
                     .Notices = &roles_,
                     .Roles = w.Roles ? &book_ : nullptr,
                     .Buyer = w.Buyer ? &scaler_ : nullptr,
                     .Work = w.Work ? &work_ : nullptr,
                     .Warmup = w.Warmup ? &warmup_check_ : nullptr,
                     .Probes = w.Probes ? &probes_ : nullptr,
                     .Listener = &listener_};
  }
};

// The fixture's own world has none of the optional collaborators. Tests that need some, or that
// run several cases, build a separate FleetWorld.
class BootstrapTest : public ::testing::Test, protected FleetWorld {};

TEST_F(BootstrapTest, PagesUntilTheTotalIsReached) {
  struct Case {
    int Ships;
    std::optional<int> Total;
    size_t Pages;
  };
  // 45 ships: 20, 20, 5. 40 of a total of 40: the second page reaches it. A total the
  // listing never reaches: a short page ends the paging.
  const Case cases[] = {{45, std::nullopt, 3}, {40, std::nullopt, 2}, {25, 99, 2}};
  for (const auto& c : cases) {
    // Each case needs its own world, since call counts, scripted answers and running ships would
    // otherwise carry over from the one before.
    FleetWorld t({.Roles = true});
    std::vector<ShipSpec> ships;
    for (int i = 0; i < c.Ships; ++i) {
      ships.push_back({.Symbol = "S-" + std::to_string(i),
                       .Role = "SATELLITE",
                       .Waypoint = "X1-AB12-B" + std::to_string(i)});
    }
    t.Script(ships, {Waypoint("X1-AB12-A1", {})}, c.Total);
    ASSERT_TRUE(t.fleet_.Bootstrap({})) << c.Ships;
    EXPECT_EQ(t.h_.Game->CallCount("GetMyShips"), c.Pages) << c.Ships;
    EXPECT_EQ(t.fleet_.ShipCount(), c.Ships);
    EXPECT_EQ(t.fleet_.SystemSymbol(), "X1-AB12");
    EXPECT_EQ(t.fleet_.ShipSummaries().size(), size_t(c.Ships));
    // The destructor stops the fleet once more afterwards, so StopAll has to accept a fleet that
    // is already stopped.
    t.fleet_.StopAll();
    EXPECT_EQ(t.fleet_.ShipCount(), 0);
  }
}

TEST_F(BootstrapTest, FatalFailuresNameTheirStep) {
  // The second page of ships is refused.
  nlohmann::json page = {{"data", nlohmann::json::array()}, {"meta", {{"total", 30}}}};
  // Twenty ships fill the page and the total says 30, so a second page has to be asked for, and
  // that is the one that gets refused.
  for (int i = 0; i < 20; ++i)
    page["data"].push_back(ShipJSON({.Symbol = "S-" + std::to_string(i)}));
  h_.Game->Answer("GetMyShips", 200, page.dump());
  h_.Game->Answer("GetMyShips", 400, R"({"error":{"code":4001,"message":"bad page"}})");
  auto r = fleet_.Bootstrap({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "bootstrap: fetch ships: fetch ships page 2: unexpected nil response");

  // The waypoint listing cannot be reached (nothing is scripted for it).
  FleetWorld t;
  nlohmann::json one = {{"data", {ShipJSON({.Symbol = "S-1"})}}, {"meta", {{"total", 1}}}};
  t.h_.Game->Answer("GetMyShips", 200, one.dump());
  auto w = t.fleet_.Bootstrap({});
  ASSERT_FALSE(w);
  // rfind with position 0 tests for a prefix. The text after the prefix comes from the failed call
  // itself and is left open.
  EXPECT_EQ(w.error().Message().rfind(
                "bootstrap: parallel fetch: fetch waypoints: fetch waypoints page 1: ", 0),
            0u)
      << w.error().Message();
  // Although the ship listing was read successfully, a failed bootstrap leaves no runner behind.
  EXPECT_EQ(t.fleet_.ShipCount(), 0);
  EXPECT_EQ(t.h_.Game->CallCount("GetSystemWaypoints"), 3u);  // every try of the policy
}

// A waypoint page that failed for a passing reason is fetched again, each retry logged;
// a refusal ends the bootstrap at once.
TEST_F(BootstrapTest, AWaypointPageIsFetchedAgainAfterAPassingFailure) {
  // The same text serves every case that ends well. It lists X1-A-1, where the only ship stands,
  // so the system asked for is X1-A.
  const std::string listing =
      R"({"data":[{"symbol":"X1-A-1","type":"PLANET","x":0,"y":0,"traits":[]}],)"
      R"("meta":{"total":1,"page":1,"limit":20}})";
  struct Case {
    std::string Name;
    std::function<void(ship::FakeGame&)> Script;
    bool Boots;
    size_t Calls;
  };
  const Case cases[] = {
      {"503, then the page",
       [&](ship::FakeGame& g) {
         g.Answer("GetSystemWaypoints", 503, R"({"error":{"code":5000}})");
         g.Answer("GetSystemWaypoints", 200, listing);
       },
       true, 2},
      {"half an answer, then the page",
       [&](ship::FakeGame& g) {
         // The first 30 characters end inside the key "type", so the answer has status 200 but is
         // not valid JSON. It counts as a passing failure, not as an empty listing.
         g.Answer("GetSystemWaypoints", 200, listing.substr(0, 30));
         g.Answer("GetSystemWaypoints", 200, listing);
       },
       true, 2},
      {"an answer lost, then the page",
       [&](ship::FakeGame& g) {
         // A lost answer still counts as a call to the game, so this case too expects two calls.
         g.Lose("GetSystemWaypoints");
         g.Answer("GetSystemWaypoints", 200, listing);
       },
       true, 2},
      {"a refusal", [&](ship::FakeGame& g) { g.Answer("GetSystemWaypoints", 400, "{}"); }, false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    FleetWorld t;
    nlohmann::json one = {{"data", {ShipJSON({.Symbol = "S-1", .Waypoint = "X1-A-1"})}},
                          {"meta", {{"total", 1}}}};
    t.h_.Game->Answer("GetMyShips", 200, one.dump());
    // Runs after the ship page is scripted and before the bootstrap, so the waypoint answers are
    // in place when they are asked for.
    c.Script(*t.h_.Game);
    auto booted = t.fleet_.Bootstrap({});
    EXPECT_EQ(booted.has_value(), c.Boots) << (booted ? "" : booted.error().Message());
    EXPECT_EQ(t.h_.Game->CallCount("GetSystemWaypoints"), c.Calls);
    // Every call after the first is a retry and leaves one log record: two calls give one record,
    // the refusal's single call gives none.
    EXPECT_EQ(t.h_.Records("bootstrap: waypoint fetch failed, retrying").size(), c.Calls - 1);
  }
}

// An empty fleet is a success, not an error. The home system is taken from the ships, so without
// one there is no system to announce and no waypoint listing to ask for.
TEST_F(BootstrapTest, NoShipsTellsNobodyTheSystem) {
  h_.Game->Answer("GetMyShips", 200, R"({"data":[],"meta":{"total":0,"page":1,"limit":20}})");
  ASSERT_TRUE(fleet_.Bootstrap({}));
  EXPECT_TRUE(listener_.systems.empty());
  EXPECT_EQ(fleet_.SystemSymbol(), "");
  EXPECT_EQ(h_.Game->CallCount("GetSystemWaypoints"), 0u);
  EXPECT_TRUE(h_.LoggedMsg("no ships found — skipping bootstrap (new agent?)"));
}

TEST_F(BootstrapTest, EarlyGameOverrideOnlyForSmallFleets) {
  // The two sizes straddle the limit: with 10 ships the command ship's role is overridden, with 11
  // it is not.
  for (int size : {10, 11}) {
    FleetWorld t({.Roles = true});
    // S-2 is the ship that shows the rule, since its laser would make it a miner. S-0 is a trader
    // by its small cargo in either fleet, and S-1 keeps its probe role although it is registered
    // as COMMAND too.
    std::vector<ShipSpec> ships = {
        {.Symbol = "S-0", .Frame = "FRAME_DRONE", .Cargo = 10, .Fuel = 0, .FuelCapacity = 0},
        {.Symbol = "S-1", .Frame = "FRAME_PROBE", .Cargo = 10},
        {.Symbol = "S-2", .Mounts = {"MOUNT_MINING_LASER_II"}, .Cargo = 40},
        {.Symbol = "S-3", .Cargo = 40},
    };
    // The padding ships are registered as HAULER, so they raise the fleet's size without being
    // candidates for the COMMAND rule.
    while (int(ships.size()) < size) {
      ships.push_back(
          {.Symbol = "S-" + std::to_string(ships.size()), .Role = "HAULER", .Cargo = 80});
    }
    t.Script(ships, {Waypoint("X1-AB12-A1", {})});
    ASSERT_TRUE(t.fleet_.Bootstrap({}));
    // S-3 onwards are haulers, whose roles the hauler walks decide.
    const auto roles = t.Roles({"S-0", "S-1", "S-2"});
    if (size == 10) {
      EXPECT_EQ(roles, (std::vector<strategy::ShipRole>{kRoleTrader, kRoleProbe, kRoleTrader}));
      // The override is also stored as the original role, so a ship returning from scouting would
      // go back to trading and not to mining.
      EXPECT_EQ(t.fleet_.OriginalRoles().at("S-2"), kRoleTrader);
      EXPECT_TRUE(t.h_.LoggedMsg("early-game override: COMMAND ship assigned TRADER",
                                 R"("ship":"S-2","was":"MINER")"));
    } else {
      EXPECT_EQ(roles, (std::vector<strategy::ShipRole>{kRoleTrader, kRoleProbe, kRoleMiner}));
    }
  }
}

TEST_F(BootstrapTest, WarmupScoutsAllButLowFuelShipsAndRolesComeBack) {
  FleetWorld t({.Roles = true, .Warmup = true, .Probes = true});
  // A tank of 400 needs 80 units to scout and a tank of 100 needs 30. OK-100 holds exactly 30 and
  // goes, so the minimum itself is enough. PROBE has no tank at all and is not held back for its 0
  // fuel.
  t.Script({{.Symbol = "LOW-400", .Role = "HAULER", .Cargo = 40, .Fuel = 40, .FuelCapacity = 400},
            {.Symbol = "LOW-100", .Role = "HAULER", .Cargo = 10, .Fuel = 25},
            {.Symbol = "OK-100", .Role = "HAULER", .Mounts = {"MOUNT_GAS_SIPHON_I"}, .Fuel = 30},
            {.Symbol = "PROBE",
             .Role = "SATELLITE",
             .Frame = "FRAME_PROBE",
             .Fuel = 0,
             .FuelCapacity = 0}},
           {Waypoint("X1-AB12-A1", {"MARKETPLACE", "SHIPYARD"}),
            Waypoint("X1-AB12-B1", {"MARKETPLACE"})});
  ASSERT_TRUE(t.fleet_.Bootstrap({}));
  const std::vector<std::string> ships = {"LOW-400", "LOW-100", "OK-100", "PROBE"};
  // The two low ships keep the roles their cargo gives them, hauler at 40 and trader at 10, while
  // the other two become scouts.
  EXPECT_EQ(t.Roles(ships),
            (std::vector<strategy::ShipRole>{kRoleHauler, kRoleTrader, kRoleScout, kRoleScout}));
  EXPECT_TRUE(
      t.h_.LoggedMsg("warmup: skipping low-fuel ship", R"("ship":"LOW-400","fuel":40,"min":80)"));
  EXPECT_TRUE(
      t.h_.LoggedMsg("warmup: skipping low-fuel ship", R"("ship":"LOW-100","fuel":25,"min":30)"));
  EXPECT_TRUE(t.h_.LoggedMsg("warmup: all hands scouting",
                             R"("ship":"OK-100","original_role":"SIPHONER")"));
  // The probe scouts too, so probe posting finds no probe.
  EXPECT_TRUE(t.probes_.locations.empty());
  EXPECT_TRUE(t.probes_.targets.empty());

  // The scouts get back the roles remembered at the start, siphoner and probe. The two ships that
  // were skipped are left as they were.
  FleetManagerTestPeer::ReassignScoutsToOriginalRoles(t.fleet_);
  EXPECT_EQ(t.Roles(ships),
            (std::vector<strategy::ShipRole>{kRoleHauler, kRoleTrader, kRoleSiphoner, kRoleProbe}));
}

TEST_F(BootstrapTest, ProbesArePostedToUncoveredShipyardsThenMarkets) {
  FleetWorld t({.Roles = true, .Probes = true});
  const std::string yard1 = "X1-AB12-A2", yard2 = "X1-AB12-C1", market1 = "X1-AB12-B1",
                    market2 = "X1-AB12-D1";
  // Builds a probe without a fuel tank, so that the position is all that tells one from another.
  auto probe = [](std::string symbol, std::string at) {
    return ShipSpec{.Symbol = std::move(symbol),
                    .Role = "SATELLITE",
                    .Frame = "FRAME_PROBE",
                    .Fuel = 0,
                    .FuelCapacity = 0,
                    .Waypoint = std::move(at)};
  };
  t.Script({probe("P-1", yard1), probe("P-2", yard1), probe("P-3", market1),
            probe("P-4", "X1-AB12-A1"), probe("P-5", "X1-AB12-A1"), probe("P-6", "X1-AB12-A1")},
           {Waypoint("X1-AB12-A1", {}), Waypoint(yard1, {"SHIPYARD", "MARKETPLACE"}),
            Waypoint(market1, {"MARKETPLACE"}), Waypoint(yard2, {"SHIPYARD"}),
            Waypoint(market2, {"MARKETPLACE"})});
  ASSERT_TRUE(t.fleet_.Bootstrap({}));
  // Every probe's location is reported, also for those that are already in place or get no target.
  EXPECT_EQ(t.probes_.locations.size(), 6u);
  // Targets in order: A2, C1 (shipyards), B1, D1 (markets). A2 and B1 are covered by
  // P-1 and P-3; the rest pair up in order and P-6 is left over.
  EXPECT_EQ(t.probes_.targets, (std::vector<std::string>{"P-2->" + yard2, "P-4->" + market2}));
  EXPECT_TRUE(t.h_.LoggedMsg("distributeProbes: probe already at target", R"("probe":"P-1")"));
}

TEST_F(BootstrapTest, RunnersStartFromTheReportedState) {
  const core::TimePoint now = h_.Clock.Now();
  // Times are set from the harness clock, which moves only when a test advances it, so a cooldown
  // of 60 seconds cannot run out during the checks.
  Script({{.Symbol = "DOCK-PAST", .Cooldown = now - 5s},
          {.Symbol = "DOCK-COOL", .Cooldown = now + 60s},
          {.Symbol = "ORBIT-COOL", .Status = "IN_ORBIT", .Cooldown = now + 60s},
          {.Symbol = "TRANSIT",
           .Status = "IN_TRANSIT",
           .Waypoint = "X1-AB12-Z9",
           .Arrival = now + 120s}},
         {Waypoint("X1-AB12-A1", {})});
  ASSERT_TRUE(fleet_.Bootstrap({}));
  struct Case {
    std::string Ship, State, Row;
  };
  // Only the docked ship with a cooldown still ahead starts in COOLDOWN. One that expired 5
  // seconds ago counts as idle, and a ship in orbit starts idle even with 60 seconds left.
  const Case cases[] = {{"DOCK-PAST", "IDLE", "IDLE"},
                        {"DOCK-COOL", "COOLDOWN", "COOLDOWN"},
                        {"ORBIT-COOL", "IDLE", "IDLE"},
                        {"TRANSIT", "NAVIGATING", "NAVIGATING"}};
  auto runners = fleet_.GetShipRunners();
  for (const auto& c : cases) {
    ASSERT_TRUE(runners.count(c.Ship)) << c.Ship;
    EXPECT_EQ(ship::ToText(runners[c.Ship]->State()), c.State) << c.Ship;
    auto row = Row(c.Ship);
    ASSERT_TRUE(row) << c.Ship;
    EXPECT_EQ(row->Status, c.Row) << c.Ship;
    // The stored role is the registration role as the game gave it, not a strategy role such as
    // TRADER.
    EXPECT_EQ(row->Role, "COMMAND");
  }
  // A runner in transit reports its destination as its waypoint.
  EXPECT_EQ(runners["TRANSIT"]->WaypointSymbol(), "X1-AB12-Z9");
  // An expiry already in the past is dropped instead of stored. The rows are known to exist here,
  // since the loop above asserted each of them.
  EXPECT_FALSE(Row("DOCK-PAST")->CooldownExpiry);
  EXPECT_TRUE(Row("DOCK-COOL")->CooldownExpiry);
  EXPECT_TRUE(Row("TRANSIT")->ArrivalTime);
}

// `miners` excavators with a mining laser (M-0, ...) and `haulers` light haulers (H-0, ...).
std::vector<ShipSpec> MinersAndHaulers(int miners, int haulers) {
  std::vector<ShipSpec> ships;
  for (int i = 0; i < miners; ++i) {
    // The laser makes these miners whatever their cargo, which is left at 0.
    ships.push_back({.Symbol = "M-" + std::to_string(i),
                     .Role = "EXCAVATOR",
                     .Mounts = {"MOUNT_MINING_LASER_I"}});
  }
  for (int i = 0; i < haulers; ++i) {
    // 80 cargo without mounts is above the hauler bound of 40, so the inferred role is hauler
    // until the walk changes it.
    ships.push_back({.Symbol = "H-" + std::to_string(i), .Role = "HAULER", .Cargo = 80});
  }
  return ships;
}

// No extraction group is given a hauler (miners sell what they mine), so a hauler found
// at start, or given its role back after the warm-up, trades; while scouts warm up,
// roles stay as given.
TEST_F(BootstrapTest, HaulersTrade) {
  struct Case {
    int Miners, Haulers;
    bool WarmingUp;
    int HaulersLeft, Traders, Scouts;
  };
  // With 4 miners and 3 haulers the miners stay and all three haulers become traders. In the
  // warm-up case the one hauler scouts, so neither a hauler nor a trader is counted.
  const Case cases[] = {{0, 1, false, 0, 1, 0}, {4, 3, false, 0, 3, 0}, {0, 1, true, 0, 0, 1}};
  for (const auto& c : cases) {
    FleetWorld t({.Roles = true, .Warmup = c.WarmingUp});
    // No early-game override: every ship is a hauler or a miner by registration.
    const auto ships = MinersAndHaulers(c.Miners, c.Haulers);
    t.Script(ships, {Waypoint("X1-AB12-A1", {"MARKETPLACE"})});
    ASSERT_TRUE(t.fleet_.Bootstrap({}));
    RoleCounts counts = t.fleet_.CountRoles();
    EXPECT_EQ(counts[kRoleHauler], c.HaulersLeft)
        << c.Miners << " miners, " << c.Haulers << " haulers, warm-up " << c.WarmingUp;
    EXPECT_EQ(counts[kRoleTrader], c.Traders);
    EXPECT_EQ(counts[kRoleScout], c.Scouts);
    EXPECT_EQ(counts[kRoleMiner], c.WarmingUp ? 0 : c.Miners);
    // The walk run again (as after a purchase) finds nothing more to do.
    FleetManagerTestPeer::ReassignHaulers(t.fleet_);
    // While warming up this also shows that the walk leaves a scout alone: the trader count stays
    // 0.
    EXPECT_EQ(t.fleet_.CountRoles()[kRoleTrader], c.Traders);
  }
}

// The tuple holds type, price, fuel capacity and cargo, in that order; the three numbers are plain
// ints, so swapping them would still compile.
nlohmann::json ShipyardAnswer(const std::vector<std::tuple<std::string, int, int, int>>& ships) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& [type, price, fuel, cargo] : ships) {
    // Each ship gets one cargo hold and no mounts, so its role follows from its type and cargo. A
    // cargo of 0 is how a probe is described.
    list.push_back({{"type", type},
                    {"purchasePrice", price},
                    {"frame", {{"symbol", "FRAME_SHUTTLE"}, {"fuelCapacity", fuel}}},
                    {"modules", {{{"symbol", "MODULE_CARGO_HOLD_II"}, {"capacity", cargo}}}},
                    {"mounts", nlohmann::json::array()}});
  }
  // The answer does not depend on which yard was asked, so tests tell yards apart by the recorded
  // calls.
  return {{"data", {{"symbol", "yard"}, {"shipTypes", nlohmann::json::array()}, {"ships", list}}}};
}

class FleetLoopTest : public ::testing::Test, protected FleetWorld {
 protected:
  // The buyer alone is wired, and no test of this fixture boots a fleet through it, so the ticks
  // run with no ships.
  FleetLoopTest() : FleetWorld({.Buyer = true}) {}
};

class GrowthTest : public ::testing::Test, protected FleetWorld {
 protected:
  // The warm-up is left out because it would turn the traders into scouts, and these tests need
  // ships with their working roles.
  GrowthTest() : FleetWorld({.Roles = true, .Probes = true, .Buyer = true, .Work = true}) {}

  void Credits(int64_t credits) {
    // Scripts one answer, which serves one read. A test calls this before every tick that is
    // expected to ask for the balance.
    h_.Game->Answer("GetMyAgent", 200,
                    R"({"data":{"symbol":"HALCYRA","credits":)" + std::to_string(credits) + "}}");
  }
  // A tick with the credits heard so far too old to serve, so each tick reads them.
  void Tick() {
    // One second past the age limit is enough to make the known balance stale, and short enough
    // that scripted trades stay within the last hour.
    h_.Clock.Advance(FleetManager::kCreditsMaxAge + 1s);
    FleetManagerTestPeer::ScaleTick(fleet_, {});
  }
};

// Only a shipyard where a ship of ours stands now is read; a choice the credits cannot
// pay for is waited for without reading the shipyard again; the purchase says why.
TEST_F(GrowthTest, BuysAtAShipyardWithAShipThereOnceTheCreditsAllow) {
  const std::string yard1 = "X1-AB12-A2", yard2 = "X1-AB12-C1";
  Script(
      {{.Symbol = "T-1", .Cargo = 40, .Waypoint = yard1},
       {.Symbol = "T-2",
        .Cargo = 40,
        .Status = "IN_TRANSIT",
        .Waypoint = yard2,
        .Arrival = h_.Clock.Now() + 1h}},
      {Waypoint("X1-AB12-A1", {}), Waypoint(yard1, {"SHIPYARD"}), Waypoint(yard2, {"SHIPYARD"})});
  ASSERT_TRUE(fleet_.Bootstrap({}));
  work_.PerHour = 40000;  // a shuttle's 60000 repaid in 1.5 hours
  work_.Capital = 10000;  // two ships: keep 100000 + 10000
  // The yard's answer is scripted once for all three ticks, in line with the single read the test
  // expects.
  h_.Game->Answer("GetShipyard", 200,
                  ShipyardAnswer({{"SHIP_LIGHT_SHUTTLE", 60000, 400, 40}}).dump());

  // The purchase needs 100000 + 10000 to keep plus the price of 60000, so 170000; this balance is
  // one credit short.
  Credits(169999);
  Tick();
  EXPECT_EQ(h_.Game->CallCount("GetShipyard"), 1u);
  // Calls are counted by operation name, or by the name followed by its arguments. T-2 is listed
  // at this yard but is still flying there, so the yard is not read.
  EXPECT_EQ(h_.Game->CallCount("GetShipyard X1-AB12 " + yard2), 0u);
  EXPECT_TRUE(h_.LoggedMsg("fleet scale: waiting for credits to buy", R"("needed":170000)"));
  Credits(169000);
  Tick();
  EXPECT_EQ(h_.Game->CallCount("GetShipyard"), 1u);
  EXPECT_EQ(h_.Game->CallCount("PurchaseShip"), 0u);

  // Exactly the needed amount is enough to buy.
  Credits(170000);
  // The purchase answer names nothing but the symbol; the rest of the new ship's record comes from
  // the GetMyShip answer scripted next.
  h_.Game->Answer("PurchaseShip", 201, R"({"data":{"ship":{"symbol":"T-3"}}})");
  h_.Game->Answer("GetMyShip", 200,
                  nlohmann::json{{"data", ShipJSON({.Symbol = "T-3", .Cargo = 40})}}.dump());
  Tick();
  EXPECT_EQ(h_.Game->CallCount("GetShipyard"), 1u);  // the offers read a tick ago serve
  EXPECT_EQ(h_.Game->CallCount("PurchaseShip SHIP_LIGHT_SHUTTLE " + yard1), 1u);
  const auto bought = h_.Records("fleet scale: purchased new ship");
  // Asserted before the record is indexed, so that a purchase that did not happen fails the test
  // instead of reading past the end.
  ASSERT_EQ(bought.size(), 1u);
  EXPECT_EQ(bought[0]["role"], "TRADER");
  EXPECT_EQ(bought[0]["price"], 60000);
  EXPECT_EQ(bought[0]["expected_per_hour"], 40000.0);
  EXPECT_EQ(bought[0]["payback_hours"], 1.5);
  EXPECT_EQ(fleet_.ShipCount(), 3);
}

// Before what another trader adds has been read, a trader is held to what the traders
// earned each over the last hour, however well the free lane's estimate pays.
TEST_F(GrowthTest, ATraderIsHeldToWhatEachTraderEarned) {
  const std::string yard = "X1-AB12-A2";
  Script({{.Symbol = "T-1", .Cargo = 40, .Waypoint = yard}},
         {Waypoint("X1-AB12-A1", {}), Waypoint(yard, {"SHIPYARD"})});
  ASSERT_TRUE(fleet_.Bootstrap({}));
  // With a single trader, the average earned per trader is simply what T-1 earned.
  ASSERT_EQ(fleet_.CountRoles()[kRoleTrader], 1);
  auto trade = [&](const std::string& type, int64_t total) { Trade("T-1", type, total); };
  work_.PerHour = 40000;  // a shuttle's 60000 repaid in 1.5 hours by the estimate
  h_.Game->Answer("GetShipyard", 200,
                  ShipyardAnswer({{"SHIP_LIGHT_SHUTTLE", 60000, 400, 40}}).dump());
  h_.Game->Answer("PurchaseShip", 201, R"({"data":{"ship":{"symbol":"T-2"}}})");
  h_.Game->Answer("GetMyShip", 200,
                  nlohmann::json{{"data", ShipJSON({.Symbol = "T-2", .Cargo = 40})}}.dump());
  Credits(1000000);

  // Sales of 30000 less 10000 spent leave 20000. Repaying 60000 at that rate takes 3 hours, which
  // is too long, although the estimate alone would have bought.
  trade("PURCHASE", 10000);
  trade("SELL", 30000);  // 20000 an hour: 3 hours to repay
  Tick();
  EXPECT_EQ(h_.Game->CallCount("PurchaseShip"), 0u);

  // The hour now stands at 70000 less 10000, so 60000. The lower of that and the 40000 estimate is
  // used, which brings the payback to 1.5 hours.
  trade("SELL", 40000);  // 60000 an hour: the estimate is the lower
  Credits(1000000);
  Tick();
  EXPECT_EQ(h_.Game->CallCount("PurchaseShip"), 1u);
  const auto bought = h_.Records("fleet scale: purchased new ship");
  ASSERT_EQ(bought.size(), 1u);
  // The record shows the figure the decision was made with, the estimate, and not the 60000
  // earned.
  EXPECT_EQ(bought[0]["expected_per_hour"], 40000.0);
}

TEST_F(GrowthTest, NoWorkNoPurchaseAndNoShipAtAYardNoQuery) {
  const std::string yard = "X1-AB12-A2";
  Script({{.Symbol = "T-1",
           .Cargo = 40,
           .Status = "IN_TRANSIT",
           .Waypoint = yard,
           .Arrival = h_.Clock.Now() + 1h}},
         {Waypoint("X1-AB12-A1", {}), Waypoint(yard, {"SHIPYARD"})});
  ASSERT_TRUE(fleet_.Bootstrap({}));
  work_.PerHour = 40000;
  // Plenty of credits, so that the balance cannot be what stops the purchase.
  Credits(10'000'000);
  Tick();
  EXPECT_EQ(h_.Game->CallCount("GetShipyard"), 0u);
  EXPECT_TRUE(h_.LoggedMsg("fleet scale: no ship available at shipyard, waiting for probe"));

  FleetWorld t({.Roles = true, .Buyer = true, .Work = true});
  t.Script({{.Symbol = "T-1", .Cargo = 40, .Waypoint = yard}},
           {Waypoint("X1-AB12-A1", {}), Waypoint(yard, {"SHIPYARD"})});
  ASSERT_TRUE(t.fleet_.Bootstrap({}));
  t.work_.PerHour = 1000;  // 60000 would take 60 hours
  t.h_.Game->Answer("GetMyAgent", 200, R"({"data":{"credits":10000000}})");
  t.h_.Game->Answer("GetShipyard", 200,
                    ShipyardAnswer({{"SHIP_LIGHT_SHUTTLE", 60000, 400, 40}}).dump());
  // No clock advance is needed in this world: no balance has been heard yet, so the first tick
  // reads the agent anyway.
  FleetManagerTestPeer::ScaleTick(t.fleet_, {});
  // The yard had to be read to learn the price; the payback then rules the purchase out.
  EXPECT_EQ(t.h_.Game->CallCount("GetShipyard"), 1u);
  EXPECT_EQ(t.h_.Game->CallCount("PurchaseShip"), 0u);
}

// The sync holds the fleet against the game's list: a runner the list shows elsewhere
// is told to re-read its ship; a list that agrees finds nothing.
TEST_F(GrowthTest, TheSyncFlagsARunnerTheGameShowsElsewhere) {
  const ShipSpec ship{.Symbol = "T-1", .Cargo = 40, .Waypoint = "X1-AB12-A1"};
  Script({ship}, {Waypoint("X1-AB12-A1", {}), Waypoint("X1-AB12-B2", {})});
  ASSERT_TRUE(fleet_.Bootstrap({}));
  // Each sync reads the fleet listing afresh, so one answer is scripted before each call.
  auto listing = [&](const ShipSpec& s) {
    h_.Game->Answer("GetMyShips", 200,
                    nlohmann::json{{"data", {ShipJSON(s)}},
                                   {"meta", {{"total", 1}, {"page", 1}, {"limit", 20}}}}
                        .dump());
  };
  listing(ship);
  // The result has two layers: whether the listing could be read, and, inside it, whether any ship
  // differed. A plain truth test checks the first, the dereference the second.
  auto same = fleet_.SyncWithGame({});
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(*same);
  ShipSpec moved = ship;
  moved.Waypoint = "X1-AB12-B2";
  moved.Status = "IN_ORBIT";
  listing(moved);
  auto differs = fleet_.SyncWithGame({});
  ASSERT_TRUE(differs) << differs.error().Message();
  EXPECT_TRUE(*differs);
  EXPECT_TRUE(h_.LoggedMsg("ship sync: runner differs from the game, re-reading its ship",
                           R"("game_waypoint":"X1-AB12-B2")"));
  // A runner that differs is told to re-read its ship; it is neither dropped nor started a second
  // time.
  EXPECT_EQ(fleet_.ShipCount(), 1);
}

// A trader resting at a yard may leave before the purchase; a probe stays. Where a
// probe rests at a yard, only the probes' yards are read.
TEST_F(GrowthTest, AYardWithAProbeComesFirst) {
  const std::string yard1 = "X1-AB12-A2", yard2 = "X1-AB12-C1";
  Script(
      {{.Symbol = "T-1", .Cargo = 40, .Waypoint = yard1},
       {.Symbol = "P-1",
        .Role = "SATELLITE",
        .Frame = "FRAME_PROBE",
        .Fuel = 0,
        .FuelCapacity = 0,
        .Waypoint = yard2}},
      {Waypoint("X1-AB12-A1", {}), Waypoint(yard1, {"SHIPYARD"}), Waypoint(yard2, {"SHIPYARD"})});
  ASSERT_TRUE(fleet_.Bootstrap({}));
  work_.PerHour = 1000;  // nothing repays itself: the tick only reads
  h_.Game->Answer("GetShipyard", 200,
                  ShipyardAnswer({{"SHIP_LIGHT_SHUTTLE", 60000, 400, 40}}).dump());
  Credits(10'000'000);
  Tick();
  // T-1 is docked at the first yard, which would be reason enough to read it if no probe stood
  // elsewhere. The total of one call and the named call together show that the second yard alone
  // was read.
  EXPECT_EQ(h_.Game->CallCount("GetShipyard"), 1u);
  EXPECT_EQ(h_.Game->CallCount("GetShipyard X1-AB12 " + yard2), 1u);
}

// Probes earn nothing themselves: a fleet buys one only while it keeps five ships per
// probe, however many markets go unwatched.
TEST_F(GrowthTest, AProbeIsBoughtOnlyWithFiveShipsPerProbe) {
  const std::string yard = "X1-AB12-A2";
  std::vector<ShipSpec> ships;
  for (int i = 1; i <= 8; ++i) {
    ships.push_back({.Symbol = "T-" + std::to_string(i), .Cargo = 10, .Waypoint = yard});
  }
  // Added last so that any tail cut from the list still contains the one probe.
  ships.push_back({.Symbol = "P-1",
                   .Role = "SATELLITE",
                   .Frame = "FRAME_PROBE",
                   .Fuel = 0,
                   .FuelCapacity = 0,
                   .Waypoint = yard});
  for (const size_t fleet : {size_t{8}, size_t{9}}) {
    SCOPED_TRACE(fleet);
    FleetWorld t({.Roles = true, .Buyer = true, .Work = true});
    // Takes the last `fleet` ships: T-2 to T-8 with the probe for eight, the whole list for nine.
    std::vector<ShipSpec> listed(ships.end() - fleet, ships.end());
    t.Script(listed, {Waypoint("X1-AB12-A1", {}), Waypoint(yard, {"SHIPYARD"})});
    ASSERT_TRUE(t.fleet_.Bootstrap({}));
    // Two markets for one probe, so there is a market to watch in both runs and the fleet's size
    // decides. PerHour stays 0 and the yard sells nothing but probes, so no earner competes.
    t.work_.Markets = {{"M-1", 1h, false}, {"M-2", 1h, false}};
    t.h_.Game->Answer("GetMyAgent", 200, R"({"data":{"credits":10000000}})");
    t.h_.Game->Answer("GetShipyard", 200, ShipyardAnswer({{"SHIP_PROBE", 20000, 0, 0}}).dump());
    // The refusal keeps the fleet as it is; the attempt alone shows the decision.
    t.h_.Game->Answer("PurchaseShip", 400, "{}");
    FleetManagerTestPeer::ScaleTick(t.fleet_, {});
    // Eight ships with a probe leave no room for a second; nine (ten with it) do.
    EXPECT_EQ(t.h_.Game->CallCount("PurchaseShip"), fleet == 9 ? 1u : 0u);
  }
}

// Each probe gets a market of its own, those of worked lanes first, the oldest first.
// A marketplace of the home system with no stored prices is the first market a probe
// is posted at, and wants a probe of its own whatever the fleet's size.
TEST_F(GrowthTest, AMarketplaceNeverScannedComesFirstAndWantsAProbe) {
  const std::string yard = "X1-AB12-A2", used = "X1-AB12-A1", unseen = "X1-AB12-C1";
  const ShipSpec probe{.Symbol = "P-1",
                       .Role = "SATELLITE",
                       .Frame = "FRAME_PROBE",
                       .Fuel = 0,
                       .FuelCapacity = 0,
                       .Waypoint = yard};
  // The fields are the waypoint, the age of its prices, and whether a worked lane uses it. The
  // worked market at 5 hours goes ahead of the idle one at 9, and the one without prices goes
  // ahead of both although no lane uses it.
  std::vector<WatchedMarket> order = {
      {used, 5h, true}, {"X1-AB12-B1", 9h, false}, {unseen, WatchedMarket::kNeverScanned, false}};
  OrderForWatching(order);
  EXPECT_EQ(order[0].Waypoint, unseen);
  EXPECT_EQ(order[1].Waypoint, used);

  for (const bool scanned : {true, false}) {
    SCOPED_TRACE(scanned ? "every marketplace scanned" : "one never scanned");
    // A trader and a probe posted at the shipyard leave no room for a second probe, but
    // for an unseen market.
    FleetWorld t({.Roles = true, .Probes = true, .Buyer = true, .Work = true});
    // Two ships, or three after a purchase, are far from five per probe, so the size rule alone
    // would forbid a second probe in both runs.
    t.Script({{.Symbol = "T-1", .Cargo = 10, .Waypoint = yard}, probe},
             {Waypoint(used, {"MARKETPLACE"}), Waypoint(yard, {"SHIPYARD"}),
              Waypoint(unseen, {"MARKETPLACE"})});
    ASSERT_TRUE(t.fleet_.Bootstrap({}));
    t.work_.Markets = {{used, 1h, true}};
    // In the other run the unseen market is absent from this list. The fleet has to notice it by
    // comparing the home system's marketplaces with the markets that have prices.
    if (scanned) t.work_.Markets.push_back({unseen, 1h, false});
    t.h_.Game->Answer("GetMyAgent", 200, R"({"data":{"credits":10000000}})");
    t.h_.Game->Answer("GetShipyard", 200, ShipyardAnswer({{"SHIP_PROBE", 20000, 0, 0}}).dump());
    t.h_.Game->Answer("PurchaseShip", 400, "{}");
    FleetManagerTestPeer::ScaleTick(t.fleet_, {});
    EXPECT_EQ(t.h_.Game->CallCount("PurchaseShip"), scanned ? 0u : 1u);
  }
}

TEST_F(GrowthTest, ProbesArePostedAtTheirOwnMarketsOldestFirst) {
  auto probe = [](std::string symbol) {
    return ShipSpec{.Symbol = std::move(symbol),
                    .Role = "SATELLITE",
                    .Frame = "FRAME_PROBE",
                    .Fuel = 0,
                    .FuelCapacity = 0,
                    .Waypoint = "X1-AB12-Z1"};
  };
  // The one waypoint has no traits, so the bootstrap finds nowhere to post a probe and the
  // recorded targets below all come from the ticks.
  Script({probe("P-1"), probe("P-2"), probe("P-3")}, {Waypoint("X1-AB12-Z1", {})});
  ASSERT_TRUE(fleet_.Bootstrap({}));
  // Three probes meet five markets. Worked lanes come first by age, 5 hours, 2 hours, 1 minute, so
  // M-FRESH gets a probe while M-IDLE-OLD at 3 hours does not.
  work_.Markets = {{"M-FRESH", 1min, true},
                   {"M-IDLE-OLD", 3h, false},
                   {"M-OLD", 2h, true},
                   {"M-IDLE", 1h, false},
                   {"M-OLDER", 5h, true}};
  OrderForWatching(work_.Markets);
  // Posting does not depend on money: with 0 credits nothing can be bought, and the probes are
  // still sent out.
  Credits(0);
  Tick();
  std::vector<std::string> posted = probes_.targets;
  // Sorted by probe name so that the check covers who goes where and not the order in which the
  // posts were made.
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(posted, (std::vector<std::string>{"P-1->M-OLDER", "P-2->M-OLD", "P-3->M-FRESH"}));
  // Posts stay put at the next tick.
  Credits(0);
  Tick();
  // The recorder adds an entry per call, so an unchanged count means that no probe was sent again,
  // not even to the market it already has.
  EXPECT_EQ(probes_.targets.size(), 3u);
}

TEST_F(FleetLoopTest, BelowReserveIsLoggedEveryFifthTick) {
  // The agent cannot be read: 0 credits, which never exceed even an empty fleet's reserve.
  for (int i = 0; i < 11; ++i) FleetManagerTestPeer::ScaleTick(fleet_, {});
  // Eleven ticks below the reserve leave two records, one for every full five ticks.
  EXPECT_EQ(h_.Records("fleet scale: credits below reserve, skipping purchase").size(), 2u);
  // With no figure heard, each tick reads the agent, through the dispatcher.
  EXPECT_EQ(h_.Game->CallCount("GetMyAgent"), 11u);
  EXPECT_EQ(h_.Dispatcher.Submissions(), 11);
  EXPECT_EQ(h_.Game->CallCount("PurchaseShip"), 0u);
}

TEST_F(FleetLoopTest, CreditsReadFromTheGameAreReportedOnlyWhenRead) {
  EXPECT_EQ(credits_.Read({}), 0);  // unreadable: the 0 is not the agent's
  h_.Game->Answer("GetMyAgent", 200, R"({"data":{"symbol":"HALCYRA","credits":175000}})");
  EXPECT_EQ(credits_.Read({}), 175000);
  // The failed read returned 0 without calling the callback, so a listener is not told that the
  // agent is broke when it merely could not be read.
  EXPECT_EQ(credits_seen_, std::vector<int64_t>{175000});
}

// Credits that arrive with the ships' answers serve the scale loop while they are
// fresh: no agent read until they are older than its bound.
TEST_F(FleetLoopTest, CreditsHeardFromAnswersSpareTheAgentRead) {
  credits_.Notify(notice::CreditsSeen{"S-1", 42000});
  // The ticks fall at ages of 0 to 4 minutes, and the last advance brings the figure to exactly 5.
  for (int i = 0; i < 5; ++i) {
    FleetManagerTestPeer::ScaleTick(fleet_, {});
    h_.Clock.Advance(1min);
  }
  EXPECT_EQ(h_.Game->CallCount("GetMyAgent"), 0u);
  // A figure exactly as old as the limit still serves; one minute later it no longer does, and the
  // agent is read.
  EXPECT_EQ(credits_.Recent({}, 5min), 42000);
  h_.Clock.Advance(1min);
  h_.Game->Answer("GetMyAgent", 200, R"({"data":{"symbol":"HALCYRA","credits":43000}})");
  EXPECT_EQ(credits_.Recent({}, 5min), 43000);
  EXPECT_EQ(h_.Game->CallCount("GetMyAgent"), 1u);
  // A trade's answer renews the figure again.
  credits_.Notify(notice::CreditsSeen{"S-1", 41000});
  EXPECT_EQ(credits_.Recent({}, 5min), 41000);
  EXPECT_EQ(h_.Game->CallCount("GetMyAgent"), 1u);
}

TEST_F(FleetLoopTest, ScaleLoopTicksOnlyAfterItsFirstPeriod) {
  // The thread is joined at the end of the test, before the fixture goes away, so the loop does
  // not outlive the fleet it runs on.
  std::jthread loop([this](std::stop_token stop) { fleet_.RunScaleLoop(stop); });
  // Waits until the loop sleeps on the test clock. Without this the count below could be read
  // before the loop had run at all.
  h_.Clock.WaitForSleepers(1);
  EXPECT_EQ(h_.Game->CallCount("GetMyAgent"), 0u);
  h_.Clock.Advance(60s);
  // The loop is asleep again once its tick is done, which makes the count final.
  h_.Clock.WaitForSleepers(1);
  EXPECT_EQ(h_.Game->CallCount("GetMyAgent"), 1u);
  // The stop has to wake the sleeping loop, because nobody advances the clock any more and the
  // join would otherwise wait forever.
  loop.request_stop();
}

class FlakyRefresher final : public RouteRefresher {
 public:
  core::Result<void> RefreshRoutes(std::stop_token) override {
    ++calls;
    // Odd calls fail and even ones succeed, so three calls give failure, success, failure.
    if (calls % 2 == 1) return core::Fail("no prices");
    return core::Ok();
  }
  int calls = 0;  // written by the loop, read once it sleeps
};

TEST_F(FleetLoopTest, RouteRefreshRunsAtOnceThenEveryMinute) {
  // Declared before the thread, so it is destroyed after the loop has been joined.
  FlakyRefresher refresher;
  std::jthread loop(
      [&](std::stop_token stop) { RunRouteRefresh(stop, refresher, h_.Clock, h_.Log); });
  h_.Clock.WaitForSleepers(1);
  EXPECT_TRUE(h_.LoggedMsg("initial route refresh failed", R"("error":"no prices")"));
  for (int i = 0; i < 2; ++i) {
    h_.Clock.Advance(60s);
    h_.Clock.WaitForSleepers(1);
  }
  EXPECT_EQ(refresher.calls, 3);
  // The first failure is logged under its own message and does not count here. Of the two later
  // calls the second succeeds and the third fails, which leaves one record.
  EXPECT_EQ(h_.Records("route refresh failed").size(), 1u);
  loop.request_stop();
}

// Fails its refresh the way a shutdown does: the stop arrives while it runs.
class StoppingRefresher final : public RouteRefresher {
 public:
  // Keeps a reference to the test's stop source, which has to outlive the refresher.
  explicit StoppingRefresher(std::stop_source& stop) : stop_(stop) {}
  core::Result<void> RefreshRoutes(std::stop_token) override {
    ++calls;
    // Requested before the failure is returned, so the caller finds the stop already set when it
    // looks at the error.
    stop_.request_stop();
    return core::Fail(core::kErrStopped);
  }
  int calls = 0;

 private:
  std::stop_source& stop_;
};

// A refresh cut short by the shutdown is the shutdown, not a failure to warn of.
TEST_F(FleetLoopTest, RouteRefreshStoppedByTheShutdownIsNoFailure) {
  std::stop_source stop;
  StoppingRefresher refresher{stop};
  // Runs on the test's own thread and returns because the stop is set. Were the stop overlooked,
  // the call would go to sleep on a clock that nobody moves.
  RunRouteRefresh(stop.get_token(), refresher, h_.Clock, h_.Log);
  EXPECT_EQ(refresher.calls, 1);
  EXPECT_TRUE(h_.Records("initial route refresh failed").empty());
}

TEST_F(FleetLoopTest, TradingProfitOfTheLastHour) {
  auto trade = [&](const std::string& type, int64_t total) { Trade("S-1", type, total); };
  EXPECT_EQ(scaler_.GetActivityStats({}, {}).TradingProfitPerHour, 0);
  trade("PURCHASE", 300);
  trade("SELL", 1000);
  trade("SELL", 200);
  // Sales of 1000 and 200 less the purchase of 300.
  EXPECT_EQ(scaler_.GetActivityStats({}, {}).TradingProfitPerHour, 900);
  // S-1's sales, had it been one of two miners, are what one miner earns on average.
  const ActivityStats mined =
      scaler_.GetActivityStats({}, {{"S-1", kRoleMiner}, {"M-2", kRoleMiner}});
  // The purchase is taken off here as well: (1200 - 300) / 2 miners is 450. M-2 traded nothing but
  // still counts in the divisor.
  EXPECT_EQ(mined.MiningProfitPerHour, 450);
  // An hour and a minute later those trades are history.
  h_.Clock.Advance(61min);
  trade("PURCHASE", 500);
  trade("SELL", 400);
  const ActivityStats later = scaler_.GetActivityStats({}, {{"S-1", kRoleMiner}});
  // The new trades alone come to 400 - 500, a loss of 100. Both figures are held at 0 and do not
  // go negative.
  EXPECT_EQ(later.TradingProfitPerHour, 0);
  EXPECT_EQ(later.MiningProfitPerHour, 0);
}

class FakeGroups final : public SurveyGroups {
 public:
  // One ship belongs to a group and every other ship to none, which gives the recorder both
  // outcomes to handle.
  std::optional<taskgroup::ExtractionGroup> GetGroupForShip(const std::string& ship) override {
    if (ship != "MINER") return std::nullopt;
    return taskgroup::ExtractionGroup{.ID = "g-1", .ExtractorShipID = "MINER"};
  }
  void SetSurvey(const std::string& id, const std::string& sig, core::TimePoint at) override {
    set.push_back(id + ":" + sig + "@" + core::FormatRFC3339(at));
  }
  std::vector<std::string> set;
};

TEST_F(FleetLoopTest, RescuesAreQueuedAndSurveysRecordedOnTheGroup) {
  // The recorder is a callable taking the ship and the waypoint where it is stranded; it is built
  // and called in one expression.
  RescueRecorder(h_.Writer, h_.Log)("S-1", "X1-AB12-Z9");
  EXPECT_EQ(db::testing::QueryInt(*h_.Database,
                                  "SELECT COUNT(*) FROM rescue_queue WHERE ship_symbol = 'S-1' AND "
                                  "stranded_at = 'X1-AB12-Z9'"),
            1);
  EXPECT_TRUE(h_.LoggedMsg("ship stranded, queueing rescue", R"("ship_id":"S-1")"));

  FakeGroups groups;
  ship::SurveyCompleteFunc record = SurveyRecorder(groups);
  const core::TimePoint at = h_.Clock.Now() + 10min;
  // A survey by a ship outside any group is dropped without a record, so the list below holds the
  // miner's alone.
  record("LONER", "SIG-0", at);
  record("MINER", "SIG-1", at);
  // The survey is filed under the group's ID and not the ship's symbol, with its signature and
  // time passed on as given.
  EXPECT_EQ(groups.set, std::vector<std::string>{"g-1:SIG-1@" + core::FormatRFC3339(at)});
}

}  // namespace
}  // namespace fleet
