// Plays one trading round trip against kosmara-sim, a stand-in written without this
// client's records or decoders, and checks that every answer decodes and says what
// the game's rules make it say.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <thread>

#include "api/client.h"
#include "app/testing/sim_rig.h"
#include "nav/fuel.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// Runs the client through long call chains against a simulator that each test gets afresh from its
// own fixture. A test first registers an agent with the account token, then builds a second client
// from the agent token in that answer and makes the remaining calls with it. Ship position, cargo,
// credits and cooldowns live in the simulator, so a later step depends on what the earlier ones
// left there, and reordering calls changes the expected results. Two layers are checked: the call
// must yield a response, and that response must carry the expected status and decoded member.
class ConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An assertion that fails in SetUp makes GoogleTest skip the test body, so no test runs with
    // an empty base URL.
    auto started = rig_.StartSim();
    ASSERT_TRUE(started) << started.error().Message();
    base_url_ = rig_.BaseURL();
  }

  app::testing::SimRig rig_;
  std::string base_url_;
};

// The record of a call that must succeed; a failed call fails the test and ends it.
template <class R>
R Must(core::Result<R> r, const char* what) {
  // ASSERT macros leave by a plain return, which a function with a return value cannot do.
  // Recording the failure and then throwing ends the calling test even from inside a lambda.
  if (!r) {
    ADD_FAILURE() << what << ": " << r.error().Message();
    throw std::runtime_error(what);
  }
  return std::move(*r);
}

// A macro is needed to turn the call's source text into the failure message. Must returns by
// value, so a caller's const auto& extends the life of that temporary to the end of its scope, and
// references into the answer stay valid until then.
#define CALL(expr) Must(expr, #expr)

// Every waypoint of a system, page by page.
std::vector<Waypoint> AllWaypoints(ClientWithResponses& api, const std::string& system) {
  return CALL(app::testing::ListSystemWaypoints(api, system));
}

TEST_F(ConformanceTest, EveryServedOperationDecodes) {
  // A default-constructed stop token has no stop source behind it, so no call made with it can be
  // cancelled.
  std::stop_token st;
  auto registrar = NewAPIClient(base_url_, "sim-account-token");
  ASSERT_TRUE(registrar);
  const auto& reg = CALL((*registrar)->RegisterWithResponse(st, "COSMIC", "CONFORM"));
  ASSERT_EQ(reg.StatusCode(), 201) << reg.Body;
  ASSERT_TRUE(reg.JSON201) << reg.Body;
  const RegisterData& joined = reg.JSON201->Data;
  ASSERT_FALSE(joined.Token.empty());
  EXPECT_EQ(joined.Agent.Symbol, "CONFORM");
  EXPECT_EQ(joined.Faction.Symbol, "COSMIC");
  EXPECT_FALSE(joined.Contract.ID.empty());
  ASSERT_TRUE(joined.Ships);
  EXPECT_EQ(joined.Ships->size(), 2u);

  // The same symbol is registered a second time on purpose. CALL still succeeds, because a refusal
  // by the server is a response with a status; just the decoded 201 member stays empty.
  auto again = CALL((*registrar)->RegisterWithResponse(st, "COSMIC", "CONFORM"));
  EXPECT_EQ(again.StatusCode(), 409);
  EXPECT_FALSE(again.JSON201);

  auto client = NewAPIClient(base_url_, joined.Token);
  ASSERT_TRUE(client);
  // The first star unwraps the result and the second follows the pointer it holds. The reference
  // depends on client, which therefore has to stay in scope as long as api is used.
  ClientWithResponses& api = **client;

  const auto& agent = CALL(api.GetMyAgentWithResponse(st));
  ASSERT_TRUE(agent.JSON200) << agent.Body;
  const std::string hq = agent.JSON200->Data.Headquarters;
  const std::string system = nav::SystemSymbolOf(hq);
  EXPECT_EQ(agent.JSON200->Data.Credits, 175000);
  EXPECT_EQ(agent.JSON200->Data.ShipCount, 2);

  const auto& ships = CALL(api.GetMyShipsWithResponse(st, {}));
  ASSERT_TRUE(ships.JSON200) << ships.Body;
  EXPECT_EQ(ships.JSON200->Data.size(), 2u);
  EXPECT_EQ(ships.JSON200->Meta.Total, 2);
  // With one ship to a page, page 2 skips (2 - 1) * 1 = 1 ship and shows the second of the two.
  // The role check below tells it from the first, which a server ignoring the page number would
  // return.
  const auto& page2 = CALL(api.GetMyShipsWithResponse(st, {.Page = 2, .Limit = 1}));
  ASSERT_TRUE(page2.JSON200) << page2.Body;
  ASSERT_EQ(page2.JSON200->Data.size(), 1u);
  EXPECT_EQ(page2.JSON200->Meta.Page, 2);
  EXPECT_EQ(page2.JSON200->Data[0].Registration.Role, "SATELLITE");

  const std::string ship = "CONFORM-1";
  const auto& one = CALL(api.GetMyShipWithResponse(st, ship));
  ASSERT_TRUE(one.JSON200) << one.Body;
  const Ship& frigate = one.JSON200->Data;
  EXPECT_EQ(frigate.Registration.Role, "COMMAND");
  EXPECT_EQ(frigate.Frame.Symbol, "FRAME_FRIGATE");
  EXPECT_EQ(frigate.Fuel.Capacity, 400);
  EXPECT_EQ(frigate.Cargo.Capacity, 40);
  EXPECT_EQ(frigate.Nav.Status, "DOCKED");
  EXPECT_EQ(frigate.Nav.WaypointSymbol, hq);
  EXPECT_EQ(frigate.Nav.Route.Destination.Symbol, hq);
  EXPECT_TRUE(std::any_of(frigate.Mounts.begin(), frigate.Mounts.end(),
                          [](const ShipMount& m) { return m.Symbol == "MOUNT_MINING_LASER_II"; }));

  const auto& contracts = CALL(api.GetContractsWithResponse(st, {.Limit = 20}));
  ASSERT_TRUE(contracts.JSON200) << contracts.Body;
  ASSERT_EQ(contracts.JSON200->Data.size(), 1u);
  const Contract& contract = contracts.JSON200->Data[0];
  EXPECT_EQ(contract.ID, joined.Contract.ID);
  EXPECT_FALSE(contract.Accepted);
  // Comparing with a default-constructed time point catches a deadline that was left at its
  // default.
  EXPECT_GT(contract.Terms.Deadline, core::TimePoint{});
  ASSERT_TRUE(contract.Terms.Deliver && !contract.Terms.Deliver->empty());

  // The nearest other marketplace of the home system is where the ship goes.
  const std::vector<Waypoint> waypoints = AllWaypoints(api, system);
  // Returns a copy of the waypoint. The symbol has to be one from the listing, as the headquarters
  // is.
  auto at = [&](const std::string& symbol) {
    return *std::find_if(waypoints.begin(), waypoints.end(),
                         [&](const Waypoint& w) { return w.Symbol == symbol; });
  };
  auto is_market = [](const Waypoint& w) {
    return std::any_of(w.Traits.begin(), w.Traits.end(),
                       [](const WaypointTrait& t) { return t.Symbol == "MARKETPLACE"; });
  };
  const Waypoint home = at(hq);
  EXPECT_EQ(home.SystemSymbol, system);
  EXPECT_TRUE(is_market(home));
  // Points into waypoints, which is const and so never moves its elements. The loop keeps the
  // nearest market other than the headquarters; with markets 5 and 8 away it settles on the one at
  // 5, and the first wins a tie because the comparison is strict.
  const Waypoint* dest = nullptr;
  double best = 1e9;
  for (const Waypoint& w : waypoints) {
    double d = std::hypot(w.X - home.X, w.Y - home.Y);
    if (w.Symbol != hq && is_market(w) && d < best) {
      best = d;
      dest = &w;
    }
  }
  ASSERT_NE(dest, nullptr);

  // The ship starts out docked, so it is put in orbit before it is sent anywhere.
  const auto& orbit = CALL(api.OrbitShipWithResponse(st, ship));
  ASSERT_TRUE(orbit.JSON200) << orbit.Body;
  EXPECT_EQ(orbit.JSON200->Data.Nav.Status, "IN_ORBIT");

  const auto& mode = CALL(api.PatchShipNavWithResponse(st, ship, "CRUISE"));
  ASSERT_TRUE(mode.JSON200) << mode.Body;
  EXPECT_EQ(mode.JSON200->Data.Nav.FlightMode, "CRUISE");
  EXPECT_EQ(mode.JSON200->Data.Fuel.Capacity, 400);

  const auto& flight = CALL(api.NavigateShipWithResponse(st, ship, dest->Symbol));
  ASSERT_TRUE(flight.JSON200) << flight.Body;
  const ShipNav& nav = flight.JSON200->Data.Nav;
  EXPECT_EQ(nav.Status, "IN_TRANSIT");
  EXPECT_EQ(nav.Route.Destination.Symbol, dest->Symbol);
  EXPECT_EQ(nav.Route.Origin.Symbol, hq);
  EXPECT_GT(nav.Route.Arrival, nav.Route.DepartureTime);
  // The fuel is already gone when the flight is accepted, not on arrival. The refuel step further
  // down relies on this gap to have something to buy.
  EXPECT_LT(flight.JSON200->Data.Fuel.Current, 400);

  // A flight lasts a few milliseconds at this time scale; dock once it is over.
  std::this_thread::sleep_until(nav.Route.Arrival + 5ms);
  core::Result<DockShipResponse> dock = api.DockShipWithResponse(st, ship);
  // The clock alone does not settle that the ship has landed, so a 400 is tried again up to 50
  // times, about one second of waiting in all. A failed call or another status ends the loop at
  // once, and the checks below report it.
  for (int i = 0; i < 50 && dock && dock->StatusCode() == 400; ++i) {
    std::this_thread::sleep_for(20ms);
    dock = api.DockShipWithResponse(st, ship);
  }
  const auto& docked = CALL(dock);
  ASSERT_TRUE(docked.JSON200) << docked.Body;
  EXPECT_EQ(docked.JSON200->Data.Nav.Status, "DOCKED");
  EXPECT_EQ(docked.JSON200->Data.Nav.WaypointSymbol, dest->Symbol);

  // A refusal comes back as an answer without its decoded member.
  const auto& refused = CALL(api.NavigateShipWithResponse(st, ship, hq));
  EXPECT_EQ(refused.StatusCode(), 400);
  EXPECT_FALSE(refused.JSON200);
  EXPECT_NE(refused.Body.find("4236"), std::string::npos) << refused.Body;

  const auto& refuel = CALL(api.RefuelShipWithResponse(st, ship));
  ASSERT_TRUE(refuel.JSON200) << refuel.Body;
  EXPECT_EQ(refuel.JSON200->Data.Fuel.Current, 400);
  EXPECT_GT(refuel.JSON200->Data.Transaction.Units, 0);
  // The bound is the starting balance checked earlier; nothing before this step has been bought.
  EXPECT_LT(refuel.JSON200->Data.Agent.Credits, 175000);

  const auto& market = CALL(api.GetMarketWithResponse(st, system, dest->Symbol));
  ASSERT_TRUE(market.JSON200) << market.Body;
  ASSERT_TRUE(market.JSON200->Data.TradeGoods) << market.Body;
  // Picks the cheapest good to buy, leaving fuel out. The pointer refers into market, whose prices
  // were read before the purchase and serve as the expected ones below.
  const MarketTradeGood* good = nullptr;
  for (const MarketTradeGood& g : *market.JSON200->Data.TradeGoods) {
    if (g.Symbol != "FUEL" && (good == nullptr || g.PurchasePrice < good->PurchasePrice)) good = &g;
  }
  ASSERT_NE(good, nullptr);
  EXPECT_GT(good->SellPrice, 0);
  EXPECT_GT(good->TradeVolume, 0);
  EXPECT_FALSE(good->Supply.empty());
  // Stays within the good's trade volume for one transaction. With a volume of 10 this gives 5
  // units: 5 are bought, 4 sold and the last one jettisoned, so the hold goes 5, 1, 0.
  const int units = std::min(good->TradeVolume, 5);

  const auto& bought = CALL(api.PurchaseCargoWithResponse(st, ship, good->Symbol, units));
  ASSERT_TRUE(bought.JSON201) << bought.Body;
  EXPECT_EQ(bought.JSON201->Data.Cargo.Units, units);
  EXPECT_EQ(bought.JSON201->Data.Transaction.Units, units);
  EXPECT_EQ(bought.JSON201->Data.Transaction.PricePerUnit, good->PurchasePrice);
  EXPECT_EQ(bought.JSON201->Data.Transaction.TotalPrice, units * good->PurchasePrice);

  const auto& sold = CALL(api.SellCargoWithResponse(st, ship, good->Symbol, units - 1));
  ASSERT_TRUE(sold.JSON201) << sold.Body;
  EXPECT_EQ(sold.JSON201->Data.Cargo.Units, 1);
  EXPECT_EQ(sold.JSON201->Data.Transaction.Units, units - 1);
  // The comparison is with the balance right after the purchase, not the starting one, since a
  // round trip in one market need not make a profit.
  EXPECT_GT(sold.JSON201->Data.Agent.Credits, bought.JSON201->Data.Agent.Credits);

  const auto& dropped = CALL(api.JettisonWithResponse(st, ship, good->Symbol, 1));
  ASSERT_TRUE(dropped.JSON200) << dropped.Body;
  EXPECT_EQ(dropped.JSON200->Data.Cargo.Units, 0);
  EXPECT_TRUE(dropped.JSON200->Data.Cargo.Inventory.empty());

  const auto& after = CALL(api.GetMarketWithResponse(st, system, dest->Symbol));
  ASSERT_TRUE(after.JSON200 && after.JSON200->Data.Transactions) << after.Body;
  // The purchase and the sale make two. It is a lower bound because the refuel may be listed as
  // well.
  EXPECT_GE(after.JSON200->Data.Transactions->size(), 2u);
}

// Extraction, surveys, siphons, contracts and shipyards: the operations the fleet's
// miners, siphoners, contract runners and scaler use.
TEST_F(ConformanceTest, ExtractionContractsAndShipyardsDecode) {
  std::stop_token st;
  auto registrar = NewAPIClient(base_url_, "sim-account-token");
  ASSERT_TRUE(registrar);
  const auto& reg = CALL((*registrar)->RegisterWithResponse(st, "COSMIC", "DIGGER"));
  ASSERT_TRUE(reg.JSON201) << reg.Body;
  auto client = NewAPIClient(base_url_, reg.JSON201->Data.Token);
  ASSERT_TRUE(client);
  ClientWithResponses& api = **client;
  const std::string hq = reg.JSON201->Data.Agent.Headquarters;
  const std::string system = nav::SystemSymbolOf(hq);

  const std::vector<Waypoint> waypoints = AllWaypoints(api, system);
  // Gives null when nothing matches, so the three lookups below can be asserted together before
  // use. The pointers refer into waypoints and hold as long as it does.
  auto find = [&](auto pred) -> const Waypoint* {
    auto it = std::find_if(waypoints.begin(), waypoints.end(), pred);
    return it == waypoints.end() ? nullptr : &*it;
  };
  auto has_trait = [](const Waypoint& w, const char* trait) {
    return std::any_of(w.Traits.begin(), w.Traits.end(),
                       [&](const WaypointTrait& t) { return t.Symbol == trait; });
  };
  const Waypoint* yard = find([&](const Waypoint& w) { return has_trait(w, "SHIPYARD"); });
  const Waypoint* giant = find([](const Waypoint& w) { return w.Type == "GAS_GIANT"; });
  const Waypoint* home = find([&](const Waypoint& w) { return w.Symbol == hq; });
  ASSERT_TRUE(yard && giant && home);
  // Takes the asteroid closest to home, where the miner starts, which keeps the first flight
  // short. A null rock accepts the first candidate before any distance is compared.
  const Waypoint* rock = nullptr;
  for (const Waypoint& w : waypoints) {
    if (w.Type != "ASTEROID" && w.Type != "ENGINEERED_ASTEROID") continue;
    auto d = [&](const Waypoint& x) { return std::hypot(x.X - home->X, x.Y - home->Y); };
    if (rock == nullptr || d(w) < d(*rock)) rock = &w;
  }
  ASSERT_NE(rock, nullptr);

  // Flies a ship in orbit or docked to `to` and leaves it in orbit there.
  auto fly = [&](const std::string& ship, const std::string& to) {
    // Orbiting first lets callers pass a docked ship, such as one just bought. The status is not
    // looked at; a ship that could not leave shows up in the flight's answer.
    CALL(api.OrbitShipWithResponse(st, ship));
    auto flight = CALL(api.NavigateShipWithResponse(st, ship, to));
    // This refusal counts as success: no flight is under way, and the ship stays in the orbit
    // requested above.
    if (flight.StatusCode() == 400 && flight.Body.find("4204") != std::string::npos) return;
    if (flight.StatusCode() == 400 && flight.Body.find("fuel") != std::string::npos) {
      // Too far for the tank: drift there, which costs next to no fuel.
      ASSERT_TRUE(CALL(api.PatchShipNavWithResponse(st, ship, "DRIFT")).JSON200);
      flight = CALL(api.NavigateShipWithResponse(st, ship, to));
    }
    ASSERT_TRUE(flight.JSON200) << flight.Body;
    std::this_thread::sleep_until(flight.JSON200->Data.Nav.Route.Arrival + 5ms);
    for (int i = 0; i < 100; ++i) {
      // The orbit request doubles as the arrival test: once it is answered with 200, the ship is
      // there and in the state the helper promises. The loop gives it 100 tries 20 ms apart, about
      // two seconds.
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
  fly(miner, rock->Symbol);
  const auto& surveyed = CALL(api.CreateSurveyWithResponse(st, miner));
  ASSERT_TRUE(surveyed.JSON201) << surveyed.Body;
  ASSERT_FALSE(surveyed.JSON201->Data.Surveys.empty());
  // Copied out whole because the same survey is sent back in a later extraction.
  const Survey survey = surveyed.JSON201->Data.Surveys[0];
  EXPECT_EQ(survey.Symbol, rock->Symbol);
  EXPECT_FALSE(survey.Deposits.empty());
  EXPECT_GT(surveyed.JSON201->Data.Cooldown.TotalSeconds, 0);
  // Surveying starts a cooldown too, so extracting before it expires would be refused. The extra 5
  // ms keeps the request from landing right on the boundary.
  std::this_thread::sleep_until(*surveyed.JSON201->Data.Cooldown.Expiration + 5ms);

  const auto& mined = CALL(api.ExtractResourcesWithResponse(st, miner));
  ASSERT_TRUE(mined.JSON201) << mined.Body;
  EXPECT_EQ(mined.JSON201->Data.Extraction.ShipSymbol, miner);
  EXPECT_GT(mined.JSON201->Data.Extraction.Yield.Units, 0);
  ASSERT_TRUE(mined.JSON201->Data.Cooldown.Expiration);
  // Sent at once, while the cooldown of the extraction above is running. The wait after it uses
  // that first answer's expiration, since the refusal has no decoded member to read one from.
  const auto& held = CALL(api.ExtractResourcesWithResponse(st, miner));
  EXPECT_EQ(held.StatusCode(), 409);
  EXPECT_FALSE(held.JSON201);
  EXPECT_NE(held.Body.find("4000"), std::string::npos) << held.Body;
  std::this_thread::sleep_until(*mined.JSON201->Data.Cooldown.Expiration + 5ms);
  const auto& with_survey = CALL(api.ExtractResourcesWithSurveyWithResponse(st, miner, survey));
  ASSERT_TRUE(with_survey.JSON201) << with_survey.Body;
  EXPECT_GT(with_survey.JSON201->Data.Extraction.Yield.Units, 0);

  // A shipyard's offers show once a ship is there; buying one docks it there.
  const std::string probe = "DIGGER-2";
  fly(probe, yard->Symbol);
  const auto& offers = CALL(api.GetShipyardWithResponse(st, system, yard->Symbol));
  ASSERT_TRUE(offers.JSON200) << offers.Body;
  ASSERT_TRUE(offers.JSON200->Data.Ships) << offers.Body;
  const ShipyardShip* drone = nullptr;
  // Chooses by what is mounted, not by the ship type's name, because the siphoning step needs the
  // equipment. With several matches the last one is kept.
  for (const ShipyardShip& s : *offers.JSON200->Data.Ships) {
    if (std::any_of(s.Mounts.begin(), s.Mounts.end(), [](const ShipMount& m) {
          return m.Symbol.find("SIPHON") != std::string::npos;
        })) {
      drone = &s;
    }
  }
  ASSERT_NE(drone, nullptr) << offers.Body;
  EXPECT_GT(drone->PurchasePrice, 0);
  const auto& bought = CALL(api.PurchaseShipWithResponse(st, drone->Type, yard->Symbol));
  ASSERT_TRUE(bought.JSON201) << bought.Body;
  const Ship& siphoner = bought.JSON201->Data.Ship;
  EXPECT_EQ(siphoner.Nav.Status, "DOCKED");
  EXPECT_EQ(siphoner.Nav.WaypointSymbol, yard->Symbol);
  EXPECT_EQ(bought.JSON201->Data.Transaction.ShipType, drone->Type);

  // Siphoning at the gas giant, and its cooldown refusal.
  fly(siphoner.Symbol, giant->Symbol);
  const auto& siphoned = CALL(api.SiphonResourcesWithResponse(st, siphoner.Symbol));
  ASSERT_TRUE(siphoned.JSON201) << siphoned.Body;
  EXPECT_GT(siphoned.JSON201->Data.Siphon.Yield.Units, 0);
  // The two figures agree because the ship is newly bought and this is its first cargo.
  EXPECT_EQ(siphoned.JSON201->Data.Cargo.Units, siphoned.JSON201->Data.Siphon.Yield.Units);
  const auto& again = CALL(api.SiphonResourcesWithResponse(st, siphoner.Symbol));
  EXPECT_EQ(again.StatusCode(), 409);
  EXPECT_NE(again.Body.find("4000"), std::string::npos) << again.Body;

  // A procurement contract: accept, buy the goods where they go, deliver, fulfil.
  const Contract offer = reg.JSON201->Data.Contract;
  const auto& accepted = CALL(api.AcceptContractWithResponse(st, offer.ID));
  ASSERT_TRUE(accepted.JSON200) << accepted.Body;
  EXPECT_TRUE(accepted.JSON200->Data.Contract.Accepted);
  ASSERT_TRUE(offer.Terms.Deliver && !offer.Terms.Deliver->empty());
  const ContractDeliverGood goods = offer.Terms.Deliver->front();
  const std::string runner = miner;
  // The miner's hold may hold ore; make room, then fetch the goods.
  const auto& hold = CALL(api.GetMyShipWithResponse(st, runner));
  ASSERT_TRUE(hold.JSON200) << hold.Body;
  for (const auto& item : hold.JSON200->Data.Cargo.Inventory) {
    CALL(api.JettisonWithResponse(st, runner, item.Symbol, item.Units));
  }
  fly(runner, goods.DestinationSymbol);
  dock(runner);
  int left = goods.UnitsRequired;
  const auto& market = CALL(api.GetMarketWithResponse(st, system, goods.DestinationSymbol));
  ASSERT_TRUE(market.JSON200 && market.JSON200->Data.TradeGoods) << market.Body;
  // Used if the market does not list the good; otherwise the listed trade volume replaces it.
  int volume = 10;
  for (const auto& g : *market.JSON200->Data.TradeGoods) {
    if (g.Symbol == goods.TradeSymbol) volume = g.TradeVolume;
  }
  // Buys in lots no larger than the trade volume. For 25 units at a volume of 10 the lots are 10,
  // 10 and 5, while left goes 25, 15, 5, -5; the last value may be negative, which ends the loop
  // just the same.
  for (; left > 0; left -= volume) {
    const auto& buy =
        CALL(api.PurchaseCargoWithResponse(st, runner, goods.TradeSymbol, std::min(left, volume)));
    ASSERT_TRUE(buy.JSON201) << buy.Body;
  }
  const auto& delivered = CALL(api.DeliverContractWithResponse(
      st, offer.ID, runner, goods.TradeSymbol, goods.UnitsRequired));
  ASSERT_TRUE(delivered.JSON200) << delivered.Body;
  ASSERT_TRUE(delivered.JSON200->Data.Contract.Terms.Deliver);
  EXPECT_EQ(delivered.JSON200->Data.Contract.Terms.Deliver->front().UnitsFulfilled,
            goods.UnitsRequired);
  const auto& fulfilled = CALL(api.FulfillContractWithResponse(st, offer.ID));
  ASSERT_TRUE(fulfilled.JSON200) << fulfilled.Body;
  EXPECT_TRUE(fulfilled.JSON200->Data.Contract.Fulfilled);
  // The baseline was taken after acceptance but before the goods were bought, so the payment on
  // fulfilment has to exceed what they cost.
  EXPECT_GT(fulfilled.JSON200->Data.Agent.Credits, accepted.JSON200->Data.Agent.Credits);
}

}  // namespace
}  // namespace api
