// Plays one trading round trip against kosmara-sim, a stand-in written without this
// client's records or decoders, and checks that every answer decodes and says what
// the game's rules make it say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <stdexcept>
#include <thread>

#include "api/client.h"
#include "core/testing/subprocess.h"

namespace api {
namespace {

using namespace std::chrono_literals;

class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sim = core::StartLocalSim(
        KOSMARA_SIM_PATH, {"--time-scale", "0.001", "--rate", "1000", "--burst", "1000"});
    ASSERT_TRUE(sim) << sim.error().Message();
    sim_ = std::move(sim->process);
    base_url_ = sim->base_url;
  }
  void TearDown() override {
    if (sim_) {
      sim_->Signal(SIGTERM);
      sim_->Wait(5s);
    }
  }

  std::unique_ptr<core::Subprocess> sim_;
  std::string base_url_;
};

// The record of a call that must succeed; a failed call fails the test and ends it.
template <class R>
R Must(core::Result<R> r, const char* what) {
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().Message();
    throw std::runtime_error(what);
  }
  return std::move(*r);
}

#define CALL(expr) Must(expr, #expr)

// Every waypoint of a system, page by page.
std::vector<Waypoint> AllWaypoints(ClientWithResponses& api, const std::string& system) {
  std::vector<Waypoint> waypoints;
  for (int page = 1;; ++page) {
    const auto& got =
        CALL(api.GetSystemWaypointsWithResponse({}, system, {.Page = page, .Limit = 20}));
    if (!got.JSON200) {
      ADD_FAILURE() << got.Body;
      throw std::runtime_error("waypoint listing");
    }
    waypoints.insert(waypoints.end(), got.JSON200->data.begin(), got.JSON200->data.end());
    if (got.JSON200->data.size() < 20 || int(waypoints.size()) >= got.JSON200->meta.total) break;
  }
  return waypoints;
}

TEST_F(ConformanceTest, EveryServedOperationDecodes) {
  std::stop_token st;
  auto registrar = NewAPIClient(base_url_, "sim-account-token");
  ASSERT_TRUE(registrar);
  const auto& reg = CALL((*registrar)->RegisterWithResponse(st, "COSMIC", "CONFORM"));
  ASSERT_EQ(reg.StatusCode(), 201) << reg.Body;
  ASSERT_TRUE(reg.JSON201) << reg.Body;
  const RegisterData& joined = reg.JSON201->data;
  ASSERT_FALSE(joined.token.empty());
  EXPECT_EQ(joined.agent.symbol, "CONFORM");
  EXPECT_EQ(joined.faction.symbol, "COSMIC");
  EXPECT_FALSE(joined.contract.id.empty());
  ASSERT_TRUE(joined.ships);
  EXPECT_EQ(joined.ships->size(), 2u);

  auto again = CALL((*registrar)->RegisterWithResponse(st, "COSMIC", "CONFORM"));
  EXPECT_EQ(again.StatusCode(), 409);
  EXPECT_FALSE(again.JSON201);

  auto client = NewAPIClient(base_url_, joined.token);
  ASSERT_TRUE(client);
  ClientWithResponses& api = **client;

  const auto& agent = CALL(api.GetMyAgentWithResponse(st));
  ASSERT_TRUE(agent.JSON200) << agent.Body;
  const std::string hq = agent.JSON200->data.headquarters;
  const std::string system = hq.substr(0, hq.rfind('-'));
  EXPECT_EQ(agent.JSON200->data.credits, 175000);
  EXPECT_EQ(agent.JSON200->data.shipCount, 2);

  const auto& ships = CALL(api.GetMyShipsWithResponse(st, {}));
  ASSERT_TRUE(ships.JSON200) << ships.Body;
  EXPECT_EQ(ships.JSON200->data.size(), 2u);
  EXPECT_EQ(ships.JSON200->meta.total, 2);
  const auto& page2 = CALL(api.GetMyShipsWithResponse(st, {.Page = 2, .Limit = 1}));
  ASSERT_TRUE(page2.JSON200) << page2.Body;
  ASSERT_EQ(page2.JSON200->data.size(), 1u);
  EXPECT_EQ(page2.JSON200->meta.page, 2);
  EXPECT_EQ(page2.JSON200->data[0].registration.role, "SATELLITE");

  const std::string ship = "CONFORM-1";
  const auto& one = CALL(api.GetMyShipWithResponse(st, ship));
  ASSERT_TRUE(one.JSON200) << one.Body;
  const Ship& frigate = one.JSON200->data;
  EXPECT_EQ(frigate.registration.role, "COMMAND");
  EXPECT_EQ(frigate.frame.symbol, "FRAME_FRIGATE");
  EXPECT_EQ(frigate.fuel.capacity, 400);
  EXPECT_EQ(frigate.cargo.capacity, 40);
  EXPECT_EQ(frigate.nav.status, "DOCKED");
  EXPECT_EQ(frigate.nav.waypointSymbol, hq);
  EXPECT_EQ(frigate.nav.route.destination.symbol, hq);
  EXPECT_TRUE(std::any_of(frigate.mounts.begin(), frigate.mounts.end(),
                          [](const ShipMount& m) { return m.symbol == "MOUNT_MINING_LASER_II"; }));

  const auto& contracts = CALL(api.GetContractsWithResponse(st, {.Limit = 20}));
  ASSERT_TRUE(contracts.JSON200) << contracts.Body;
  ASSERT_EQ(contracts.JSON200->data.size(), 1u);
  const Contract& contract = contracts.JSON200->data[0];
  EXPECT_EQ(contract.id, joined.contract.id);
  EXPECT_FALSE(contract.accepted);
  EXPECT_GT(contract.terms.deadline, core::TimePoint{});
  ASSERT_TRUE(contract.terms.deliver && !contract.terms.deliver->empty());

  // The nearest other marketplace of the home system is where the ship goes.
  const std::vector<Waypoint> waypoints = AllWaypoints(api, system);
  auto at = [&](const std::string& symbol) {
    return *std::find_if(waypoints.begin(), waypoints.end(),
                         [&](const Waypoint& w) { return w.symbol == symbol; });
  };
  auto is_market = [](const Waypoint& w) {
    return std::any_of(w.traits.begin(), w.traits.end(),
                       [](const WaypointTrait& t) { return t.symbol == "MARKETPLACE"; });
  };
  const Waypoint home = at(hq);
  EXPECT_EQ(home.systemSymbol, system);
  EXPECT_TRUE(is_market(home));
  const Waypoint* dest = nullptr;
  double best = 1e9;
  for (const Waypoint& w : waypoints) {
    double d = std::hypot(w.x - home.x, w.y - home.y);
    if (w.symbol != hq && is_market(w) && d < best) {
      best = d;
      dest = &w;
    }
  }
  ASSERT_NE(dest, nullptr);

  const auto& orbit = CALL(api.OrbitShipWithResponse(st, ship));
  ASSERT_TRUE(orbit.JSON200) << orbit.Body;
  EXPECT_EQ(orbit.JSON200->data.nav.status, "IN_ORBIT");

  const auto& mode = CALL(api.PatchShipNavWithResponse(st, ship, "CRUISE"));
  ASSERT_TRUE(mode.JSON200) << mode.Body;
  EXPECT_EQ(mode.JSON200->data.nav.flightMode, "CRUISE");
  EXPECT_EQ(mode.JSON200->data.fuel.capacity, 400);

  const auto& flight = CALL(api.NavigateShipWithResponse(st, ship, dest->symbol));
  ASSERT_TRUE(flight.JSON200) << flight.Body;
  const ShipNav& nav = flight.JSON200->data.nav;
  EXPECT_EQ(nav.status, "IN_TRANSIT");
  EXPECT_EQ(nav.route.destination.symbol, dest->symbol);
  EXPECT_EQ(nav.route.origin.symbol, hq);
  EXPECT_GT(nav.route.arrival, nav.route.departureTime);
  EXPECT_LT(flight.JSON200->data.fuel.current, 400);

  // A flight lasts a few milliseconds at this time scale; dock once it is over.
  std::this_thread::sleep_until(nav.route.arrival + 5ms);
  core::Result<DockShipResponse> dock = api.DockShipWithResponse(st, ship);
  for (int i = 0; i < 50 && dock && dock->StatusCode() == 400; ++i) {
    std::this_thread::sleep_for(20ms);
    dock = api.DockShipWithResponse(st, ship);
  }
  const auto& docked = CALL(dock);
  ASSERT_TRUE(docked.JSON200) << docked.Body;
  EXPECT_EQ(docked.JSON200->data.nav.status, "DOCKED");
  EXPECT_EQ(docked.JSON200->data.nav.waypointSymbol, dest->symbol);

  // A refusal comes back as an answer without its decoded member.
  const auto& refused = CALL(api.NavigateShipWithResponse(st, ship, hq));
  EXPECT_EQ(refused.StatusCode(), 400);
  EXPECT_FALSE(refused.JSON200);
  EXPECT_NE(refused.Body.find("4236"), std::string::npos) << refused.Body;

  const auto& refuel = CALL(api.RefuelShipWithResponse(st, ship));
  ASSERT_TRUE(refuel.JSON200) << refuel.Body;
  EXPECT_EQ(refuel.JSON200->data.fuel.current, 400);
  EXPECT_GT(refuel.JSON200->data.transaction.units, 0);
  EXPECT_LT(refuel.JSON200->data.agent.credits, 175000);

  const auto& market = CALL(api.GetMarketWithResponse(st, system, dest->symbol));
  ASSERT_TRUE(market.JSON200) << market.Body;
  ASSERT_TRUE(market.JSON200->data.tradeGoods) << market.Body;
  const MarketTradeGood* good = nullptr;
  for (const MarketTradeGood& g : *market.JSON200->data.tradeGoods) {
    if (g.symbol != "FUEL" && (good == nullptr || g.purchasePrice < good->purchasePrice)) good = &g;
  }
  ASSERT_NE(good, nullptr);
  EXPECT_GT(good->sellPrice, 0);
  EXPECT_GT(good->tradeVolume, 0);
  EXPECT_FALSE(good->supply.empty());
  const int units = std::min(good->tradeVolume, 5);

  const auto& bought = CALL(api.PurchaseCargoWithResponse(st, ship, good->symbol, units));
  ASSERT_TRUE(bought.JSON201) << bought.Body;
  EXPECT_EQ(bought.JSON201->data.cargo.units, units);
  EXPECT_EQ(bought.JSON201->data.transaction.units, units);
  EXPECT_EQ(bought.JSON201->data.transaction.pricePerUnit, good->purchasePrice);
  EXPECT_EQ(bought.JSON201->data.transaction.totalPrice, units * good->purchasePrice);

  const auto& sold = CALL(api.SellCargoWithResponse(st, ship, good->symbol, units - 1));
  ASSERT_TRUE(sold.JSON201) << sold.Body;
  EXPECT_EQ(sold.JSON201->data.cargo.units, 1);
  EXPECT_EQ(sold.JSON201->data.transaction.units, units - 1);
  EXPECT_GT(sold.JSON201->data.agent.credits, bought.JSON201->data.agent.credits);

  const auto& dropped = CALL(api.JettisonWithResponse(st, ship, good->symbol, 1));
  ASSERT_TRUE(dropped.JSON200) << dropped.Body;
  EXPECT_EQ(dropped.JSON200->data.cargo.units, 0);
  EXPECT_TRUE(dropped.JSON200->data.cargo.inventory.empty());

  const auto& after = CALL(api.GetMarketWithResponse(st, system, dest->symbol));
  ASSERT_TRUE(after.JSON200 && after.JSON200->data.transactions) << after.Body;
  EXPECT_GE(after.JSON200->data.transactions->size(), 2u);
}

// Extraction, surveys, siphons, contracts and shipyards: the operations the fleet's
// miners, siphoners, contract runners and scaler use.
TEST_F(ConformanceTest, ExtractionContractsAndShipyardsDecode) {
  std::stop_token st;
  auto registrar = NewAPIClient(base_url_, "sim-account-token");
  ASSERT_TRUE(registrar);
  const auto& reg = CALL((*registrar)->RegisterWithResponse(st, "COSMIC", "DIGGER"));
  ASSERT_TRUE(reg.JSON201) << reg.Body;
  auto client = NewAPIClient(base_url_, reg.JSON201->data.token);
  ASSERT_TRUE(client);
  ClientWithResponses& api = **client;
  const std::string hq = reg.JSON201->data.agent.headquarters;
  const std::string system = hq.substr(0, hq.rfind('-'));

  const std::vector<Waypoint> waypoints = AllWaypoints(api, system);
  auto find = [&](auto pred) -> const Waypoint* {
    auto it = std::find_if(waypoints.begin(), waypoints.end(), pred);
    return it == waypoints.end() ? nullptr : &*it;
  };
  auto has_trait = [](const Waypoint& w, const char* trait) {
    return std::any_of(w.traits.begin(), w.traits.end(),
                       [&](const WaypointTrait& t) { return t.symbol == trait; });
  };
  const Waypoint* yard = find([&](const Waypoint& w) { return has_trait(w, "SHIPYARD"); });
  const Waypoint* giant = find([](const Waypoint& w) { return w.type == "GAS_GIANT"; });
  const Waypoint* home = find([&](const Waypoint& w) { return w.symbol == hq; });
  ASSERT_TRUE(yard && giant && home);
  const Waypoint* rock = nullptr;
  for (const Waypoint& w : waypoints) {
    if (w.type != "ASTEROID" && w.type != "ENGINEERED_ASTEROID") continue;
    auto d = [&](const Waypoint& x) { return std::hypot(x.x - home->x, x.y - home->y); };
    if (rock == nullptr || d(w) < d(*rock)) rock = &w;
  }
  ASSERT_NE(rock, nullptr);

  // Flies a ship in orbit or docked to `to` and leaves it in orbit there.
  auto fly = [&](const std::string& ship, const std::string& to) {
    CALL(api.OrbitShipWithResponse(st, ship));
    auto flight = CALL(api.NavigateShipWithResponse(st, ship, to));
    if (flight.StatusCode() == 400 && flight.Body.find("4204") != std::string::npos) return;
    if (flight.StatusCode() == 400 && flight.Body.find("fuel") != std::string::npos) {
      // Too far for the tank: drift there, which costs next to no fuel.
      ASSERT_TRUE(CALL(api.PatchShipNavWithResponse(st, ship, "DRIFT")).JSON200);
      flight = CALL(api.NavigateShipWithResponse(st, ship, to));
    }
    ASSERT_TRUE(flight.JSON200) << flight.Body;
    std::this_thread::sleep_until(flight.JSON200->data.nav.route.arrival + 5ms);
    for (int i = 0; i < 100; ++i) {
      const auto& orbit = CALL(api.OrbitShipWithResponse(st, ship));
      if (orbit.JSON200) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << ship << " never arrived at " << to;
  };
  auto dock = [&](const std::string& ship) {
    const auto& docked = CALL(api.DockShipWithResponse(st, ship));
    ASSERT_TRUE(docked.JSON200) << docked.Body;
  };

  // Mining: survey, extract, the cooldown refusal, extract with the survey.
  const std::string miner = "DIGGER-1";
  fly(miner, rock->symbol);
  const auto& surveyed = CALL(api.CreateSurveyWithResponse(st, miner));
  ASSERT_TRUE(surveyed.JSON201) << surveyed.Body;
  ASSERT_FALSE(surveyed.JSON201->data.surveys.empty());
  const Survey survey = surveyed.JSON201->data.surveys[0];
  EXPECT_EQ(survey.symbol, rock->symbol);
  EXPECT_FALSE(survey.deposits.empty());
  EXPECT_GT(surveyed.JSON201->data.cooldown.totalSeconds, 0);
  std::this_thread::sleep_until(*surveyed.JSON201->data.cooldown.expiration + 5ms);

  const auto& mined = CALL(api.ExtractResourcesWithResponse(st, miner));
  ASSERT_TRUE(mined.JSON201) << mined.Body;
  EXPECT_EQ(mined.JSON201->data.extraction.shipSymbol, miner);
  EXPECT_GT(mined.JSON201->data.extraction.yield.units, 0);
  ASSERT_TRUE(mined.JSON201->data.cooldown.expiration);
  const auto& held = CALL(api.ExtractResourcesWithResponse(st, miner));
  EXPECT_EQ(held.StatusCode(), 409);
  EXPECT_FALSE(held.JSON201);
  EXPECT_NE(held.Body.find("4000"), std::string::npos) << held.Body;
  std::this_thread::sleep_until(*mined.JSON201->data.cooldown.expiration + 5ms);
  const auto& with_survey = CALL(api.ExtractResourcesWithSurveyWithResponse(st, miner, survey));
  ASSERT_TRUE(with_survey.JSON201) << with_survey.Body;
  EXPECT_GT(with_survey.JSON201->data.extraction.yield.units, 0);

  // A shipyard's offers show once a ship is there; buying one docks it there.
  const std::string probe = "DIGGER-2";
  fly(probe, yard->symbol);
  const auto& offers = CALL(api.GetShipyardWithResponse(st, system, yard->symbol));
  ASSERT_TRUE(offers.JSON200) << offers.Body;
  ASSERT_TRUE(offers.JSON200->data.ships) << offers.Body;
  const ShipyardShip* drone = nullptr;
  for (const ShipyardShip& s : *offers.JSON200->data.ships) {
    if (std::any_of(s.mounts.begin(), s.mounts.end(), [](const ShipMount& m) {
          return m.symbol.find("SIPHON") != std::string::npos;
        })) {
      drone = &s;
    }
  }
  ASSERT_NE(drone, nullptr) << offers.Body;
  EXPECT_GT(drone->purchasePrice, 0);
  const auto& bought = CALL(api.PurchaseShipWithResponse(st, drone->type, yard->symbol));
  ASSERT_TRUE(bought.JSON201) << bought.Body;
  const Ship& siphoner = bought.JSON201->data.ship;
  EXPECT_EQ(siphoner.nav.status, "DOCKED");
  EXPECT_EQ(siphoner.nav.waypointSymbol, yard->symbol);
  EXPECT_EQ(bought.JSON201->data.transaction.shipType, drone->type);

  // Siphoning at the gas giant, and its cooldown refusal.
  fly(siphoner.symbol, giant->symbol);
  const auto& siphoned = CALL(api.SiphonResourcesWithResponse(st, siphoner.symbol));
  ASSERT_TRUE(siphoned.JSON201) << siphoned.Body;
  EXPECT_GT(siphoned.JSON201->data.siphon.yield.units, 0);
  EXPECT_EQ(siphoned.JSON201->data.cargo.units, siphoned.JSON201->data.siphon.yield.units);
  const auto& again = CALL(api.SiphonResourcesWithResponse(st, siphoner.symbol));
  EXPECT_EQ(again.StatusCode(), 409);
  EXPECT_NE(again.Body.find("4000"), std::string::npos) << again.Body;

  // A procurement contract: accept, buy the goods where they go, deliver, fulfil.
  const Contract offer = reg.JSON201->data.contract;
  const auto& accepted = CALL(api.AcceptContractWithResponse(st, offer.id));
  ASSERT_TRUE(accepted.JSON200) << accepted.Body;
  EXPECT_TRUE(accepted.JSON200->data.contract.accepted);
  ASSERT_TRUE(offer.terms.deliver && !offer.terms.deliver->empty());
  const ContractDeliverGood goods = offer.terms.deliver->front();
  const std::string runner = miner;
  // The miner's hold may hold ore; make room, then fetch the goods.
  const auto& hold = CALL(api.GetMyShipWithResponse(st, runner));
  ASSERT_TRUE(hold.JSON200) << hold.Body;
  for (const auto& item : hold.JSON200->data.cargo.inventory) {
    CALL(api.JettisonWithResponse(st, runner, item.symbol, item.units));
  }
  fly(runner, goods.destinationSymbol);
  dock(runner);
  int left = goods.unitsRequired;
  const auto& market = CALL(api.GetMarketWithResponse(st, system, goods.destinationSymbol));
  ASSERT_TRUE(market.JSON200 && market.JSON200->data.tradeGoods) << market.Body;
  int volume = 10;
  for (const auto& g : *market.JSON200->data.tradeGoods) {
    if (g.symbol == goods.tradeSymbol) volume = g.tradeVolume;
  }
  for (; left > 0; left -= volume) {
    const auto& buy = CALL(
        api.PurchaseCargoWithResponse(st, runner, goods.tradeSymbol, std::min(left, volume)));
    ASSERT_TRUE(buy.JSON201) << buy.Body;
  }
  const auto& delivered = CALL(api.DeliverContractWithResponse(
      st, offer.id, runner, goods.tradeSymbol, goods.unitsRequired));
  ASSERT_TRUE(delivered.JSON200) << delivered.Body;
  ASSERT_TRUE(delivered.JSON200->data.contract.terms.deliver);
  EXPECT_EQ(delivered.JSON200->data.contract.terms.deliver->front().unitsFulfilled,
            goods.unitsRequired);
  const auto& fulfilled = CALL(api.FulfillContractWithResponse(st, offer.id));
  ASSERT_TRUE(fulfilled.JSON200) << fulfilled.Body;
  EXPECT_TRUE(fulfilled.JSON200->data.contract.fulfilled);
  EXPECT_GT(fulfilled.JSON200->data.agent.credits, accepted.JSON200->data.agent.credits);
}

}  // namespace
}  // namespace api
