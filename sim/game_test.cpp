/*
 * Exercises the game rules by calling Game's methods directly and checking the status, code and
 * JSON body of each Answer. Time comes from a manual clock, so flights and price recovery take no
 * waiting: a test moves the clock to the arrival an answer gave and carries on. Most tests share a
 * fixture that builds a universe, a clock and a game, and they begin by registering an agent,
 * whose token the later calls need. A registered agent has two ships, SYMBOL-1 with a fuel tank
 * and a hold, and SYMBOL-2, a probe with neither. The last test builds its own game to run at the
 * default time scale.
 */
#include "src/game.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/time_text.h"
#include "src/codes.h"

namespace sim {
namespace {

using std::chrono::milliseconds;

// Clock seconds per game second: a flight of 500 game seconds takes 5 s on the clock.
constexpr double kScale = 0.01;

// GoogleTest builds a new fixture object for each test, so agents, prices and clock time don't
// carry over from one test to the next.
class SimGame : public ::testing::Test {
 protected:
  SimGame() : universe_(GenerateUniverse(1)), clock_(Start()), game_(universe_, Config(), clock_) {}

  static core::TimePoint Start() { return *core::ParseRFC3339("2031-05-04T10:00:00Z"); }
  // Called again by tests that need a variant, such as a game with fewer starting credits. The
  // bound of 100 samples is what the credit series test checks against.
  static GameConfig Config() {
    GameConfig c;
    c.TimeScale = kScale;
    c.ResetDate = "2031-05-04";
    c.MaxCreditSamples = 100;
    return c;
  }

  // Uses EXPECT because GoogleTest's ASSERT macros can't be used in a function that returns a
  // value. A refused registration is therefore reported, and the code still goes on to read the
  // token.
  std::string Register(const std::string& symbol) {
    Answer a = game_.Register("sim-account-token", {{"faction", "COSMIC"}, {"symbol", symbol}});
    EXPECT_EQ(a.Status, 201) << a.Body;
    return a.Body["data"]["token"].get<std::string>();
  }

  // The marketplace farthest from headquarters that a full tank reaches in cruise.
  const Waypoint& FarMarket() const {
    const Waypoint& hq = *universe_.FindWaypoint(universe_.Headquarters);
    const Waypoint* best = &hq;
    for (const Waypoint& w : universe_.Waypoints) {
      // The limit of 390 leaves a margin below the 400-unit tank. Cruise burns at most the rounded
      // distance plus one, so 389.6 costs no more than 391. If no other market is in range, the
      // result is headquarters itself.
      if (w.HasTrait("MARKETPLACE") && Distance(hq, w) < 390 &&
          Distance(hq, w) > Distance(hq, *best)) {
        best = &w;
      }
    }
    return *best;
  }

  // Callers count on an asteroid that sells no fuel and has no market. Without a fuel-less
  // asteroid in the universe this falls back to the first waypoint, and their checks no longer
  // test what they mean to.
  const Waypoint& NonMarket() const {
    for (const Waypoint& w : universe_.Waypoints) {
      if (w.Type == "ASTEROID" && !w.SellsFuel()) return w;
    }
    return universe_.Waypoints.front();
  }

  Json Market(const std::string& token, const std::string& waypoint) {
    return game_.GetMarket(token, universe_.System, waypoint).Body["data"];
  }

  // Fetches the market anew on each call, so calls before and after a trade show how the price
  // moved. Returns null when the good isn't listed. If the market shows no tradeGoods, operator[]
  // on the non-const object adds a null member and the loop runs zero times.
  Json TradeGood(const std::string& token, const std::string& waypoint, const std::string& good) {
    Json market = Market(token, waypoint);
    for (const Json& g : market["tradeGoods"]) {
      if (g["symbol"] == good) return g;
    }
    return Json();
  }

  // Flies `ship` to `to` and waits (on the manual clock) until it has arrived.
  Json Fly(const std::string& token, const std::string& ship, const std::string& to) {
    // Ships start docked and must be in orbit to leave. The clock ends at exactly the arrival
    // instant, which already counts as arrived, and the ship is left in orbit, so a caller that
    // wants to trade or refuel has to dock it first. Moving the clock also moves time for the
    // agent's other ships and for prices.
    game_.Orbit(token, ship);
    Answer a = game_.Navigate(token, ship, {{"waypointSymbol", to}});
    EXPECT_EQ(a.Status, 200) << a.Body;
    clock_.Set(*core::ParseRFC3339(a.Body["data"]["nav"]["route"]["arrival"].get<std::string>()));
    return a.Body["data"];
  }

  // Members are constructed in this order. game_ is built from the other two, so it must stay
  // last.
  const Universe universe_;
  core::ManualClock clock_;
  Game game_;
};

TEST_F(SimGame, ShipArrivesAtTheInstantItsAnswerGave) {
  std::string token = Register("ARRIVAL");
  const Waypoint& hq = *universe_.FindWaypoint(universe_.Headquarters);
  const Waypoint& to = FarMarket();
  ASSERT_EQ(game_.Orbit(token, "ARRIVAL-1").Status, 200);
  Answer nav = game_.Navigate(token, "ARRIVAL-1", {{"waypointSymbol", to.Symbol}});
  ASSERT_EQ(nav.Status, 200) << nav.Body;
  // A reference into nav's body, not a copy, so nav must stay unchanged while route is in use.
  const Json& route = nav.Body["data"]["nav"]["route"];
  EXPECT_EQ(nav.Body["data"]["nav"]["status"], "IN_TRANSIT");
  EXPECT_EQ(route["origin"]["symbol"], hq.Symbol);
  EXPECT_EQ(route["destination"]["symbol"], to.Symbol);
  EXPECT_TRUE(nav.Body["data"]["events"].is_array());

  core::TimePoint arrival = *core::ParseRFC3339(route["arrival"].get<std::string>());
  double real = std::chrono::duration<double>(arrival - clock_.Now()).count();
  // FlightSeconds counts game seconds, and kScale turns them into clock seconds. The tolerance is
  // one millisecond.
  EXPECT_NEAR(real, FlightSeconds(Distance(hq, to), "CRUISE", 30) * kScale, 0.001);

  // One millisecond short of arrival is still in transit, and the remaining 0.001 s is reported as
  // 1, not 0. At the arrival instant itself, docking works.
  clock_.Set(arrival - milliseconds(1));
  Answer early = game_.Dock(token, "ARRIVAL-1");
  EXPECT_EQ(early.Status, 400);
  EXPECT_EQ(early.Code, code::kInTransit);
  EXPECT_EQ(early.Body["error"]["data"]["secondsToArrival"], 1);

  clock_.Set(arrival);
  Answer docked = game_.Dock(token, "ARRIVAL-1");
  ASSERT_EQ(docked.Status, 200) << docked.Body;
  EXPECT_EQ(docked.Body["data"]["nav"]["status"], "DOCKED");
  EXPECT_EQ(docked.Body["data"]["nav"]["waypointSymbol"], to.Symbol);
}

TEST_F(SimGame, FlightModesTradeTimeForFuel) {
  const Waypoint& hq = *universe_.FindWaypoint(universe_.Headquarters);
  const Waypoint& to = FarMarket();
  const double d = Distance(hq, to);
  std::map<std::string, double> seconds;
  for (const char* mode : {"CRUISE", "BURN", "DRIFT", "STEALTH"}) {
    // Each mode gets a new agent, so each flight starts from headquarters with a full tank. The
    // clock isn't moved inside the loop, so the four flights leave at the same instant and their
    // durations compare directly.
    SCOPED_TRACE(mode);
    std::string agent = std::string("MODE") + mode;
    std::string token = Register(agent);
    std::string ship = agent + "-1";
    game_.Orbit(token, ship);
    Answer patched = game_.PatchNav(token, ship, {{"flightMode", mode}});
    ASSERT_EQ(patched.Status, 200);
    EXPECT_EQ(patched.Body["data"]["nav"]["flightMode"], mode);
    Answer nav = game_.Navigate(token, ship, {{"waypointSymbol", to.Symbol}});
    ASSERT_EQ(nav.Status, 200) << nav.Body;
    // A new ship holds 400 units, and fuel is taken at departure, so the amount used can be read
    // from the answer to Navigate.
    int used = 400 - nav.Body["data"]["fuel"]["current"].get<int>();
    EXPECT_EQ(used, FuelCost(d, mode));
    EXPECT_EQ(nav.Body["data"]["fuel"]["consumed"]["amount"], used);
    if (std::string(mode) == "CRUISE") {
      // For a distance of 250.4 this allows at most 251 units.
      EXPECT_LE(used, std::lround(d) + 1);
    }
    seconds[mode] =
        std::chrono::duration<double>(
            *core::ParseRFC3339(nav.Body["data"]["nav"]["route"]["arrival"].get<std::string>()) -
            clock_.Now())
            .count();
  }
  // From fastest to slowest: burn, cruise, stealth, drift. Drift pays for its slowness with a cost
  // of a single unit on this route.
  EXPECT_LT(seconds["BURN"], seconds["CRUISE"]);
  EXPECT_LT(seconds["CRUISE"], seconds["STEALTH"]);
  EXPECT_LT(seconds["STEALTH"], seconds["DRIFT"]);
  EXPECT_EQ(FuelCost(d, "DRIFT"), 1);

  std::string token = Register("BADMODE");
  EXPECT_EQ(game_.PatchNav(token, "BADMODE-1", {{"flightMode", "WARP"}}).Code,
            code::kBadFlightMode);
}

TEST_F(SimGame, ShipRunsDryButAProbeNeverNeedsFuel) {
  std::string token = Register("DRY");
  const std::string home = universe_.Headquarters;
  const std::string far = FarMarket().Symbol;
  int last = 400;
  Answer refused;
  // Shuttles out on even hops and back on odd ones without refuelling, until a departure is
  // refused. The limit of 40 ends the loop should that not happen, and the checks after it then
  // report the missing refusal.
  for (int hop = 0; hop < 40; ++hop) {
    game_.Orbit(token, "DRY-1");
    Answer a = game_.Navigate(token, "DRY-1", {{"waypointSymbol", hop % 2 == 0 ? far : home}});
    if (!a.Ok()) {
      refused = a;
      break;
    }
    int fuel = a.Body["data"]["fuel"]["current"];
    EXPECT_LT(fuel, last);
    EXPECT_GE(fuel, 0);
    last = fuel;
    // The ship has to arrive before the next hop can start.
    clock_.Set(*core::ParseRFC3339(a.Body["data"]["nav"]["route"]["arrival"].get<std::string>()));
  }
  EXPECT_EQ(refused.Code, code::kNotEnoughFuel);
  EXPECT_GT(refused.Body["error"]["data"]["fuelRequired"].get<int>(),
            refused.Body["error"]["data"]["fuelAvailable"].get<int>());

  // A probe has no tank, so current and capacity are both 0, and the answer leaves out consumed
  // altogether instead of giving a zero amount.
  Json probe = Fly(token, "DRY-2", far);
  EXPECT_EQ(probe["fuel"]["current"], 0);
  EXPECT_EQ(probe["fuel"]["capacity"], 0);
  EXPECT_FALSE(probe["fuel"].contains("consumed"));
}

TEST_F(SimGame, RefuelChargesTheMarketPricePerHundredUnits) {
  std::string token = Register("FUELER");
  const Waypoint& to = FarMarket();
  Json flight = Fly(token, "FUELER-1", to.Symbol);
  int fuel = flight["fuel"]["current"];
  int room = 400 - fuel;
  // With more than 100 units of room, the second refuel below still buys at least 100 after the
  // first has taken one.
  ASSERT_GT(room, 100);

  // Fly leaves the ship in orbit, so the first attempt is refused for not being docked. Once
  // docked, asking for one unit more than fits is refused, not cut down to the room left.
  EXPECT_EQ(game_.Refuel(token, "FUELER-1", Json::object()).Code, code::kNotDocked);
  game_.Dock(token, "FUELER-1");
  EXPECT_EQ(game_.Refuel(token, "FUELER-1", {{"units", room + 1}}).Code, code::kTankOverflow);

  // Read before refuelling, because buying fuel raises the price. price2 is read again below for
  // the same reason.
  int price = TradeGood(token, to.Symbol, "FUEL")["purchasePrice"];
  int64_t credits = game_.GetAgent(token).Body["data"]["credits"];
  Answer some = game_.Refuel(token, "FUELER-1", {{"units", 1}});
  ASSERT_EQ(some.Status, 200) << some.Body;
  EXPECT_EQ(some.Body["data"]["fuel"]["current"], fuel + 1);
  // A single unit costs as much as a full hundred, since each started hundred is charged whole.
  EXPECT_EQ(some.Body["data"]["transaction"]["totalPrice"], price);
  EXPECT_EQ(some.Body["data"]["agent"]["credits"], credits - price);

  int price2 = TradeGood(token, to.Symbol, "FUEL")["purchasePrice"];
  EXPECT_GT(price2, price);
  // Leaving out units fills the tank.
  Answer full = game_.Refuel(token, "FUELER-1", Json::object());
  ASSERT_EQ(full.Status, 200) << full.Body;
  EXPECT_EQ(full.Body["data"]["fuel"]["current"], 400);
  int bought = room - 1;
  EXPECT_EQ(full.Body["data"]["transaction"]["units"], bought);
  // Integer division rounds up to whole hundreds: 100 units give 199 / 100 = 1, 101 give 200 / 100
  // = 2, and 250 give 349 / 100 = 3.
  EXPECT_EQ(full.Body["data"]["transaction"]["totalPrice"], (bought + 99) / 100 * price2);
  EXPECT_EQ(full.Body["data"]["transaction"]["tradeSymbol"], "FUEL");

  // A full tank refuels for nothing; a waypoint without fuel refuses.
  EXPECT_EQ(
      game_.Refuel(token, "FUELER-1", Json::object()).Body["data"]["transaction"]["totalPrice"], 0);
  Fly(token, "FUELER-1", NonMarket().Symbol);
  game_.Dock(token, "FUELER-1");
  EXPECT_EQ(game_.Refuel(token, "FUELER-1", Json::object()).Code, code::kNoFuelHere);
}

TEST_F(SimGame, TradeGoodsAreShownOnlyToAgentsWithAShipThere) {
  std::string token = Register("WATCHER");
  const std::string hq = universe_.Headquarters;
  const std::string far = FarMarket().Symbol;
  // An empty token reads the market as no agent at all, which still works but hides the trade
  // goods. A new agent sees those at headquarters because its ships start there.
  EXPECT_FALSE(Market("", hq).contains("tradeGoods"));
  EXPECT_TRUE(Market(token, hq).contains("tradeGoods"));
  EXPECT_FALSE(Market(token, far).contains("tradeGoods"));
  game_.Orbit(token, "WATCHER-2");
  Answer nav = game_.Navigate(token, "WATCHER-2", {{"waypointSymbol", far}});
  ASSERT_EQ(nav.Status, 200);
  // Being on the way isn't enough: the clock hasn't moved since departure. The same read succeeds
  // once it reaches the arrival time.
  EXPECT_FALSE(Market(token, far).contains("tradeGoods")) << "still in transit";
  clock_.Set(*core::ParseRFC3339(nav.Body["data"]["nav"]["route"]["arrival"].get<std::string>()));
  Json market = Market(token, far);
  ASSERT_TRUE(market.contains("tradeGoods"));
  for (const Json& g : market["tradeGoods"]) {
    for (const char* key :
         {"symbol", "type", "tradeVolume", "supply", "purchasePrice", "sellPrice"}) {
      EXPECT_TRUE(g.contains(key)) << key;
    }
  }
  EXPECT_EQ(game_.GetMarket(token, universe_.System, NonMarket().Symbol).Code,
            code::kMarketNotFound);
  EXPECT_EQ(game_.GetMarket(token, "X9-NOPE", hq).Code, code::kSystemNotFound);
}

TEST_F(SimGame, BuyingAndSellingKeepTheBooks) {
  std::string token = Register("TRADER");
  const std::string hq = universe_.Headquarters;
  Json good;
  Json market = Market(token, hq);
  for (const Json& g : market["tradeGoods"]) {
    // Ten units must cost less than the 175000 starting credits: a price of 17499 passes, 17500
    // doesn't. There is no break, so the last matching export is the one used.
    if (g["type"] == "EXPORT" && g["purchasePrice"].get<int>() * 10 < 175000) good = g;
  }
  ASSERT_FALSE(good.is_null());
  const std::string symbol = good["symbol"];
  const int volume = good["tradeVolume"];
  // Stays within the good's trade volume, and within the budget checked above for ten units.
  const int units = std::min(volume, 10);
  const int price = good["purchasePrice"];

  Answer bought = game_.Purchase(token, "TRADER-1", {{"symbol", symbol}, {"units", units}});
  ASSERT_EQ(bought.Status, 201) << bought.Body;
  const Json& data = bought.Body["data"];
  EXPECT_EQ(data["agent"]["credits"], 175000 - price * units);
  EXPECT_EQ(data["cargo"]["units"], units);
  EXPECT_EQ(data["cargo"]["inventory"][0]["symbol"], symbol);
  EXPECT_EQ(data["transaction"]["type"], "PURCHASE");
  EXPECT_EQ(data["transaction"]["pricePerUnit"], price);
  EXPECT_EQ(data["transaction"]["totalPrice"], price * units);
  EXPECT_EQ(data["transaction"]["timestamp"], core::FormatRFC3339(clock_.Now()));
  // The purchase was charged at the old price, and the price rises afterwards.
  EXPECT_GT(TradeGood(token, hq, symbol)["purchasePrice"].get<int>(), price);

  // Must be read after the purchase, because this is the price the sale pays. The sale then pushes
  // it down, which is checked below.
  int sell_price = TradeGood(token, hq, symbol)["sellPrice"];
  Answer sold = game_.Sell(token, "TRADER-1", {{"symbol", symbol}, {"units", units}});
  ASSERT_EQ(sold.Status, 201) << sold.Body;
  EXPECT_EQ(sold.Body["data"]["agent"]["credits"], 175000 - price * units + sell_price * units);
  EXPECT_EQ(sold.Body["data"]["cargo"]["units"], 0);
  EXPECT_TRUE(sold.Body["data"]["cargo"]["inventory"].empty());
  EXPECT_LT(TradeGood(token, hq, symbol)["sellPrice"].get<int>(), sell_price);
  EXPECT_EQ(Market(token, hq)["transactions"].size(), 2u);

  // Prices recover over game time: a hundred minutes of game time is one real minute.
  clock_.Set(clock_.Now() + std::chrono::seconds(90));
  // 90 s on the clock is 90 / 0.01 = 9000 game seconds, or 150 game minutes, enough for the price
  // to return to exactly where it began.
  EXPECT_EQ(TradeGood(token, hq, symbol)["purchasePrice"], price);
}

TEST_F(SimGame, TradeRefusals) {
  std::string token = Register("REFUSED");
  const std::string hq = universe_.Headquarters;
  Json market = Market(token, hq);
  Json expensive, cheap;
  for (const Json& g : market["tradeGoods"]) {
    // The null test takes the first good, so there is something to compare the others with.
    if (expensive.is_null() || g["purchasePrice"] > expensive["purchasePrice"]) expensive = g;
  }
  cheap = market["tradeGoods"][0];
  std::string not_here;
  // Picks a good that exists in the catalog but isn't listed here. It should get the same code as
  // a made-up one.
  for (const GoodInfo& g : GoodCatalog()) {
    bool listed = false;
    for (const Json& t : market["tradeGoods"]) listed = listed || t["symbol"] == g.Symbol;
    if (!listed) not_here = g.Symbol;
  }

  // Being short of credits needs a game of its own, since agents in the fixture's game start with
  // 175000. The two games share the universe and clock but not their agents, so this one registers
  // its own.
  GameConfig poor = Config();
  poor.StartingCredits = 1;
  Game poor_game(universe_, poor, clock_);
  std::string poor_token =
      poor_game.Register("sim-account-token", {{"faction", "COSMIC"}, {"symbol", "POOR"}})
          .Body["data"]["token"];
  EXPECT_EQ(
      poor_game.Purchase(poor_token, "POOR-1", {{"symbol", expensive["symbol"]}, {"units", 1}})
          .Code,
      code::kNotEnoughCredits);

  // One refused trade: Buying chooses between Purchase and Sell, and What names the case when a
  // check fails.
  struct Case {
    const char* What;
    std::string Ship;
    Json Body;
    bool Buying;
    int Code;
  };
  const std::string cheap_symbol = cheap["symbol"];
  // The case that asks for volume + 1 units goes just past the limit.
  const int volume = cheap["tradeVolume"];
  std::vector<Case> cases = {
      {"over trade volume",
       "REFUSED-1",
       {{"symbol", cheap_symbol}, {"units", volume + 1}},
       true,
       code::kOverTradeVolume},
      {"unknown good",
       "REFUSED-1",
       {{"symbol", "UNOBTAINIUM"}, {"units", 1}},
       true,
       code::kNotTradedHere},
      {"good not traded here",
       "REFUSED-1",
       {{"symbol", not_here}, {"units", 1}},
       true,
       code::kNotTradedHere},
      {"probe has no hold",
       "REFUSED-2",
       {{"symbol", cheap_symbol}, {"units", 1}},
       true,
       code::kCargoFull},
      {"selling what is not held",
       "REFUSED-1",
       {{"symbol", cheap_symbol}, {"units", 1}},
       false,
       code::kNotEnoughCargo},
      {"no units", "REFUSED-1", {{"symbol", cheap_symbol}}, true, code::kBadRequest},
      {"zero units",
       "REFUSED-1",
       {{"symbol", cheap_symbol}, {"units", 0}},
       true,
       code::kBadRequest},
      {"unknown ship",
       "REFUSED-9",
       {{"symbol", cheap_symbol}, {"units", 1}},
       true,
       code::kShipNotFound},
  };
  for (const Case& c : cases) {
    Answer a = c.Buying ? game_.Purchase(token, c.Ship, c.Body) : game_.Sell(token, c.Ship, c.Body);
    EXPECT_EQ(a.Code, c.Code) << c.What << ": " << a.Body;
  }
  // Has to follow the table, whose cases rely on the ship being docked as it was at registration.
  game_.Orbit(token, "REFUSED-1");
  EXPECT_EQ(game_.Purchase(token, "REFUSED-1", {{"symbol", cheap_symbol}, {"units", 1}}).Code,
            code::kNotDocked);
  EXPECT_EQ(game_.GetAgent(token).Body["data"]["credits"], 175000) << "refusals cost nothing";
}

TEST_F(SimGame, RegistrationRules) {
  // Takes the symbol that the first case asks for again in lower case, which must count as the
  // same name.
  Register("FIRST");
  struct Case {
    std::string Bearer;
    Json Body;
    int Status, Code;
  };
  // A wrong bearer and an empty one both give 401 but with different codes, so a client can tell a
  // bad token from a missing one. Apart from the taken symbol, the other refusals are 400s about
  // the body.
  std::vector<Case> cases = {
      {"sim-account-token", {{"faction", "COSMIC"}, {"symbol", "first"}}, 409, code::kSymbolTaken},
      {"wrong", {{"faction", "COSMIC"}, {"symbol", "OTHER"}}, 401, code::kBadAccountToken},
      {"", {{"faction", "COSMIC"}, {"symbol", "OTHER"}}, 401, code::kMissingToken},
      {"sim-account-token", {{"faction", "VOID"}, {"symbol", "OTHER"}}, 400, code::kUnknownFaction},
      {"sim-account-token", {{"faction", "COSMIC"}, {"symbol", "AB"}}, 400, code::kBadSymbol},
      {"sim-account-token",
       {{"faction", "COSMIC"}, {"symbol", "HAS SPACE"}},
       400,
       code::kBadSymbol},
      {"sim-account-token", {{"faction", "COSMIC"}}, 400, code::kBadRequest},
  };
  for (const Case& c : cases) {
    Answer a = game_.Register(c.Bearer, c.Body);
    EXPECT_EQ(a.Status, c.Status) << c.Body;
    EXPECT_EQ(a.Code, c.Code) << c.Body;
  }
}

TEST_F(SimGame, CreditSeriesStaysBoundedAndSpansTheRun) {
  Register("SAVER");
  for (int i = 0; i < 5000; ++i) {
    // The period is asked for again on each turn, so the loop keeps to whatever interval the game
    // currently wants.
    clock_.Set(clock_.Now() + game_.SamplePeriod());
    game_.SampleCredits();
  }
  Json agent = game_.AgentStats()[0];
  const Json& series = agent["creditsSeries"];
  // 5000 samples must fit in the configured 100, yet at least 50 have to remain.
  EXPECT_LE(series["samples"].size(), 100u);
  EXPECT_GE(series["samples"].size(), 50u);
  // The first sample is still the one from registration, so the bound can't be kept by dropping
  // the oldest entries. The interval between samples has to grow instead, which is why it ends
  // above 60 game seconds.
  EXPECT_EQ(series["samples"][0]["time"], "2031-05-04T10:00:00Z");
  EXPECT_EQ(series["samples"][0]["credits"], 175000);
  EXPECT_GT(series["intervalGameSeconds"].get<double>(), 60.0);
  EXPECT_EQ(agent["shipCount"], 2);
}

// A refusal's code is its integer error.code member; numbers elsewhere in the body
// (a symbol, a datum, a count of seconds) are reported as they are, even when they
// read like another code.
TEST(SimRefusal, ReportsItsNumbersAsTheyAre) {
  Answer made = Refuse(404, code::kShipNotFound, "ship A4107-1 not found", {{"held", 4236}});
  EXPECT_EQ(made.Body["error"]["code"], code::kShipNotFound);
  EXPECT_EQ(made.Body["error"]["message"], "ship A4107-1 not found");
  EXPECT_EQ(made.Body["error"]["data"]["held"], 4236);

  // Game seconds are real seconds here, so a drifting probe can be 4214 s out.
  const Universe universe = GenerateUniverse(1);
  core::ManualClock clock(*core::ParseRFC3339("2031-05-04T10:00:00Z"));
  // TimeScale is left at its default, unlike in the fixture, because this test needs a flight that
  // lasts thousands of seconds on the clock.
  GameConfig config;
  config.ResetDate = "2031-05-04";
  Game game(universe, config, clock);
  Answer reg = game.Register("sim-account-token", {{"faction", "COSMIC"}, {"symbol", "A4204"}});
  ASSERT_EQ(reg.Status, 201) << reg.Body;
  const std::string token = reg.Body["data"]["token"];
  // The agent symbol itself contains digits that could pass for a code, and the message must
  // repeat them unchanged.
  Answer missing = game.GetShip(token, "A4204-9");
  EXPECT_EQ(missing.Code, code::kShipNotFound);
  EXPECT_EQ(missing.Body["error"]["message"], "ship A4204-9 not found");

  const Waypoint& hq = *universe.FindWaypoint(universe.Headquarters);
  const Waypoint* far = &hq;
  for (const Waypoint& w : universe.Waypoints) {
    // No market or range condition is needed here, since the probe uses no fuel and can fly any
    // distance.
    if (Distance(hq, w) > Distance(hq, *far)) far = &w;
  }
  // The mode must be set before Navigate, which fixes the arrival time. Drift is the slowest mode
  // and gives the longest flight.
  ASSERT_EQ(game.PatchNav(token, "A4204-2", {{"flightMode", "DRIFT"}}).Status, 200);
  game.Orbit(token, "A4204-2");
  Answer nav = game.Navigate(token, "A4204-2", {{"waypointSymbol", far->Symbol}});
  ASSERT_EQ(nav.Status, 200) << nav.Body;
  core::TimePoint arrival =
      *core::ParseRFC3339(nav.Body["data"]["nav"]["route"]["arrival"].get<std::string>());
  // Without a flight longer than this, the next step would set the clock back to before departure.
  ASSERT_GT(arrival - clock.Now(), std::chrono::seconds(4214));
  clock.Set(arrival - std::chrono::seconds(4214));
  Answer early = game.Dock(token, "A4204-2");
  EXPECT_EQ(early.Code, code::kInTransit);
  // Exactly 4214 s remain, a whole number, so rounding up doesn't change it.
  EXPECT_EQ(early.Body["error"]["data"]["secondsToArrival"], 4214);
}

}  // namespace
}  // namespace sim
