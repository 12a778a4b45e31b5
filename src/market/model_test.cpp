/*
 * Plays scripted scans and trades into MarketModel on a hand-moved clock and checks what it
 * learns, expects and stores against figures worked out from the same inputs. The fixture owns the
 * clock, the database, the captured log and the market rows, and each model it builds borrows
 * them. Play sets the clock before each step, since the model stamps an observation with the time
 * at which it is called. Table cases start from a new model without a writer, so nothing learned
 * passes from one case to the next. The storage test uses a real writer and must wait for its
 * queue before a second model loads.
 */
#include "market/model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "db/testing/capture_log.h"
#include "nav/testing/world_db.h"

namespace market {
namespace {

using namespace std::chrono_literals;

const std::string kMarket = "X1-A-M1";
const std::string kGood = "IRON_ORE";

// One step of a script: at `At` after the start, a scan of kGood at kMarket or one of
// Halcyra's own trades there.
struct Step {
  // Counted from kStart, not from the step before, so a second Play on the same model continues
  // one timeline.
  core::Duration At{};
  // Decides which of the fields below Play reads; the others stay at their defaults.
  bool IsScan = false;
  int Purchase = 0, Sell = 0, Volume = 0;  // a scan
  bool Buy = false;
  int Units = 0, Price = 0;  // a trade
};
// With the default volume of 100, a trade's units read as per cent of a trade volume: 50 units are
// half of one.
Step Scan(core::Duration at, int purchase, int sell, int volume = 100) {
  return {.At = at, .IsScan = true, .Purchase = purchase, .Sell = sell, .Volume = volume};
}
// The price is per unit, unlike the total that a BuyDone notice carries.
Step Buy(core::Duration at, int units, int price) {
  return {.At = at, .Buy = true, .Units = units, .Price = price};
}
Step Sell(core::Duration at, int units, int price) {
  return {.At = at, .Buy = false, .Units = units, .Price = price};
}

// The waypoint in the row is fixed to kMarket, even where a test passes the row to a scan of
// another market.
MarketPrice Row(const std::string& good, int purchase, int sell, int volume) {
  return MarketPrice{kMarket, good, "EXPORT", purchase, sell, "MODERATE", "", volume, {}};
}

// Reads no rows: the scripted tests hand scans to the model directly.
class NoRows final : public ScanRows {
 public:
  // An unknown waypoint is an error rather than an empty list, which gives the notice test its
  // failed read.
  core::Result<std::vector<MarketPrice>> GetPricesAtWaypoint(std::stop_token,
                                                             const std::string& waypoint) override {
    auto it = rows.find(waypoint);
    if (it == rows.end()) return core::Fail("no such market");
    return it->second;
  }
  std::map<std::string, std::vector<MarketPrice>> rows;
};

class MarketModelTest : public ::testing::Test {
 protected:
  // The model keeps references to fixture members, so it must not outlive the test. With a null
  // writer it stores nothing, but it can still Load through the database.
  std::unique_ptr<MarketModel> Model(db::DBWriter* writer) {
    return std::make_unique<MarketModel>(rows_, world_.DB(), writer, clock_, log_.Logger());
  }
  void Play(MarketModel& model, const std::vector<Step>& steps) {
    for (const Step& s : steps) {
      clock_.Set(kStart + s.At);
      if (s.IsScan) {
        model.ObserveScan(kMarket, {Row(kGood, s.Purchase, s.Sell, s.Volume)});
      } else {
        model.ObserveTrade(kMarket, kGood, s.Buy, s.Units, s.Price);
      }
    }
  }
  // Every write queued so far has been performed.
  void Drain() {
    // Stores are queued without waiting, so this puts an empty job behind them and waits for its
    // result. A failed assertion here leaves only Drain, not the calling test.
    ASSERT_TRUE(
        world_.Writer().Exec({}, [](std::stop_token, db::Database&) { return core::Ok(); }));
  }

  // Must stay declared before clock_, and clock_ before world_: members are initialized in
  // declaration order and each is built from the one before. The start lies far from the zero
  // TimePoint that an unset time holds.
  const core::TimePoint kStart = core::TimePoint{} + std::chrono::hours(24 * 365 * 56);
  core::ManualClock clock_{kStart};
  nav::testing::WorldDB world_{clock_};
  db::testing::CaptureLog log_;
  NoRows rows_;
};

TEST_F(MarketModelTest, LearnsFromScriptedScansAndTrades) {
  struct Case {
    std::string Name;
    std::vector<Step> Steps;
    GoodModel Want;
  };
  const double d = kDefaultImpact;
  const double r = kDefaultRecoveryPerHour;
  // Want lists volume, buy impact, sell impact, recovery, impact samples and recovery samples. A
  // first sample replaces the default instead of being blended with it: 0.04, not 0.7 * 0.03 + 0.3
  // * 0.04. The wild move is (300 - 100) / 100 / 0.1 = 20, cut to 1; its 10 units are just enough
  // to measure. Recovery cases trade before any scan, so no impact can be learned. The steady
  // drift has middle prices 270, 250, 230: half the move in half the time, which means a rate of
  // 0, raised to the lower bound.
  const std::vector<Case> cases = {
      {"unseen good keeps the defaults", {}, {0, d, d, r, 0, 0}},
      // (102 - 100) / 100 after half a trade volume.
      {"two consecutive purchases",
       {Scan(0s, 100, 90), Buy(1min, 50, 100), Buy(2min, 50, 102)},
       {100, 0.04, d, r, 1, 0}},
      // (80 - 76) / 80 after one whole trade volume.
      {"two consecutive sales",
       {Scan(0s, 100, 80), Sell(1min, 100, 80), Sell(2min, 100, 76)},
       {100, d, 0.05, r, 1, 0}},
      // 0.04, then 0.7 * 0.04 + 0.3 * (105 - 102) / 102 / 0.5.
      {"samples are smoothed",
       {Scan(0s, 100, 90), Buy(1min, 50, 100), Buy(2min, 50, 102), Buy(3min, 50, 105)},
       {100, 0.7 * 0.04 + 0.3 * (3.0 / 102 / 0.5), d, r, 2, 0}},
      {"batches far apart teach nothing",
       {Scan(0s, 100, 90), Buy(1min, 50, 100), Buy(20min, 50, 102)},
       {100, d, d, r, 0, 0}},
      {"a sale after a purchase teaches nothing",
       {Scan(0s, 100, 90), Buy(1min, 50, 100), Sell(2min, 50, 90)},
       {100, d, d, r, 0, 0}},
      {"a wild move is clamped",
       {Scan(0s, 100, 90), Buy(1min, 10, 100), Buy(2min, 10, 300)},
       {100, MarketModel::kMaxImpact, d, r, 1, 0}},
      // (210 - 200) / 200 after one trade volume.
      {"scans before and after a purchase",
       {Scan(0s, 200, 180), Buy(1min, 100, 200), Scan(3min, 210, 189)},
       {100, 0.05, d, r, 1, 0}},
      // (180 - 171) / 180 after half of a trade volume of 200.
      {"scans before and after a sale",
       {Scan(0s, 200, 180, 200), Sell(1min, 100, 180), Scan(3min, 190, 171, 200)},
       {200, d, 0.1, r, 1, 0}},
      {"a scan before long before the trades teaches no impact",
       {Scan(0s, 200, 180), Buy(30min, 100, 200), Scan(31min, 210, 189)},
       {100, d, d, r, 0, 0}},
      // Middle prices 270, 230, 210: two thirds of the move done by half the span, so
      // 1 / (1 + e^(-r / 2)) = 2 / 3 and e^(-r / 2) = 1 / 2.
      {"recovery from three quiet scans",
       {Buy(0s, 100, 200), Scan(1min, 280, 260), Scan(31min, 240, 220), Scan(61min, 220, 200)},
       {100, d, d, 2 * std::log(2.0), 0, 1}},
      {"a trade between the scans starts them over",
       {Buy(0s, 100, 200), Scan(1min, 280, 260), Scan(31min, 240, 220), Buy(40min, 10, 240),
        Scan(61min, 220, 200)},
       {100, d, d, r, 0, 0}},
      {"scans too close together time nothing",
       {Buy(0s, 100, 200), Scan(1min, 280, 260), Scan(2min, 270, 250), Scan(4min, 260, 240)},
       {100, d, d, r, 0, 0}},
      {"an unmoved price times nothing",
       {Buy(0s, 100, 200), Scan(1min, 200, 180), Scan(31min, 200, 180), Scan(61min, 201, 181)},
       {100, d, d, r, 0, 0}},
      {"a move that turns back is no recovery",
       {Buy(0s, 100, 200), Scan(1min, 280, 260), Scan(31min, 300, 280), Scan(61min, 240, 220)},
       {100, d, d, r, 0, 0}},
      // Settled by the middle scan: the rate is at least the bound's.
      {"a quickly recovered price raises the rate to its bound",
       {Buy(0s, 100, 200), Scan(1min, 280, 260), Scan(31min, 200, 180), Scan(61min, 200, 180)},
       {100, d, d, MarketModel::kMaxRecoveryPerHour, 0, 1}},
      // No slowing at all: the rate is at most the bound's.
      {"a steady drift lowers the rate to its bound",
       {Buy(0s, 100, 200), Scan(1min, 280, 260), Scan(31min, 260, 240), Scan(61min, 240, 220)},
       {100, d, d, MarketModel::kMinRecoveryPerHour, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new model for each case, because the cases share one market and good and Play moves the
    // clock back to the start.
    auto model = Model(nullptr);
    Play(*model, c.Steps);
    const GoodModel got = model->Get(kMarket, kGood);
    EXPECT_EQ(got.TradeVolume, c.Want.TradeVolume);
    EXPECT_NEAR(got.BuyImpact, c.Want.BuyImpact, 1e-9);
    EXPECT_NEAR(got.SellImpact, c.Want.SellImpact, 1e-9);
    EXPECT_NEAR(got.RecoveryPerHour, c.Want.RecoveryPerHour, 1e-9);
    // The counts tell a learned figure from a default, which the values alone could not if the two
    // happened to be equal.
    EXPECT_EQ(got.ImpactSamples, c.Want.ImpactSamples);
    EXPECT_EQ(got.RecoverySamples, c.Want.RecoverySamples);
  }
}

TEST_F(MarketModelTest, ExpectedQuotesFollowOwnTradesAndRecover) {
  struct Case {
    std::string Name;
    std::vector<Step> Steps;
    core::Duration Now;
    std::optional<ExpectedQuote> Want;
  };
  // The share of a move left after one hour at the default rate, about 0.368. An hour after the
  // purchase, 100 + 3 * 0.368 rounds to 101 and 90 + 2.7 * 0.368 to 91.
  const double k1h = std::exp(-kDefaultRecoveryPerHour);
  const std::vector<Case> cases = {
      {"never scanned", {Buy(0s, 10, 100)}, 1min, std::nullopt},
      {"the scan itself, however late", {Scan(0s, 100, 90)}, 50h, ExpectedQuote{100, 90, 100}},
      // Paid 100 for one trade volume: +3 % on both quotes.
      {"right after a purchase",
       {Scan(0s, 100, 90), Buy(1min, 100, 100)},
       1min,
       ExpectedQuote{103, 93, 100}},
      {"an hour after a purchase",
       {Scan(0s, 100, 90), Buy(1min, 100, 100)},
       61min,
       ExpectedQuote{static_cast<int>(std::lround(100 + 3 * k1h)),
                     static_cast<int>(std::lround(90 + 2.7 * k1h)), 100}},
      {"long after a purchase",
       {Scan(0s, 100, 90), Buy(1min, 100, 100)},
       50h,
       ExpectedQuote{100, 90, 100}},
      // Got 90 then 88 for two half volumes, which teaches a sell impact of 2 / 90 / 0.5;
      // the last sale leaves 88 * (1 - 0.02 / 0.9), the purchase price following.
      {"right after two sales",
       {Scan(0s, 100, 90), Sell(1min, 50, 90), Sell(2min, 50, 88)},
       2min,
       ExpectedQuote{96, 86, 100}},
      // A scan right after the purchase shows 110; it recovers toward the 100 before it.
      {"an hour after a scan that shows the purchase",
       {Scan(0s, 100, 90), Buy(1min, 100, 100), Scan(2min, 110, 99)},
       62min,
       ExpectedQuote{static_cast<int>(std::lround(100 + 10 * k1h)),
                     static_cast<int>(std::lround(90 + 9 * k1h)), 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto model = Model(nullptr);
    Play(*model, c.Steps);
    // Expected works from the current time, so the clock moves on to the moment of the question
    // after the last step.
    clock_.Set(kStart + c.Now);
    EXPECT_EQ(model->Expected(kMarket, kGood), c.Want);
  }
}

TEST_F(MarketModelTest, OwnTradingWearsOffAtTheRecoveryRate) {
  auto model = Model(nullptr);
  EXPECT_EQ(model->Own(kMarket, kGood), (OwnTrading{0, 0}));
  // Both trades fall on the same instant, so nothing has worn off yet; bought and sold units are
  // kept apart, not netted to 5.
  Play(*model, {Buy(0s, 10, 100), Sell(0s, 5, 90)});
  EXPECT_EQ(model->Own(kMarket, kGood), (OwnTrading{10, 5}));
  Play(*model, {Buy(1h, 10, 100)});
  const double k1h = std::exp(-kDefaultRecoveryPerHour);
  // The first 10 units have worn off for an hour before the new 10 are added in full: 3.68 + 10 =
  // 13.68.
  EXPECT_DOUBLE_EQ(model->Own(kMarket, kGood).Bought, 10 * k1h + 10);
  clock_.Set(kStart + 2h);
  // The sale wears off over both hours, although a purchase came between: 5 * 0.368 * 0.368, about
  // 0.68. A trade on one side must age the other side too.
  EXPECT_DOUBLE_EQ(model->Own(kMarket, kGood).Sold, 5 * k1h * k1h);
  EXPECT_EQ(model->Own(kMarket, "FUEL"), (OwnTrading{0, 0}));
}

TEST_F(MarketModelTest, NoticesDriveScansAndTrades) {
  auto model = Model(nullptr);
  rows_.rows[kMarket] = {Row(kGood, 100, 90, 100), Row("FUEL", 70, 66, 50)};
  model->Notify(notice::MarketRead{"S-1", kMarket});
  model->Notify(notice::MarketRead{"S-1", "X1-A-NOPE"});  // a failed read changes nothing
  clock_.Advance(1min);
  // The notice carries the total paid: 5000 / 50 is 100 a unit, and the next one 5100 / 50 = 102.
  // That is a rise of 2 % over half a volume, hence the impact of 0.04 below.
  model->Notify(notice::BuyDone{"S-1", kGood, 50, 5000, kMarket});
  clock_.Advance(1min);
  model->Notify(notice::BuyDone{"S-1", kGood, 50, 5100, kMarket});
  model->Notify(notice::CreditsSeen{"S-1", 1000});

  // One MarketRead covers each row of the market, not just the good that is traded later.
  EXPECT_EQ(model->Get(kMarket, "FUEL").TradeVolume, 50);
  const GoodModel ore = model->Get(kMarket, kGood);
  EXPECT_NEAR(ore.BuyImpact, 0.04, 1e-9);
  EXPECT_EQ(ore.ImpactSamples, 1);
  EXPECT_NE(log_.Find("market model scan read failed"), "");
  // 102 paid for half a volume, moved by the learned 4 % per volume.
  EXPECT_EQ(model->Expected(kMarket, kGood)->PurchasePrice, 104);
}

TEST_F(MarketModelTest, LoadReadsBackWhatWasStored) {
  auto learner = Model(&world_.Writer());
  // The batches give (204 - 200) / 200 / 0.5 = 0.04, the scans around them (220 - 200) / 200 =
  // 0.1, so the buy impact becomes 0.7 * 0.04 + 0.3 * 0.1 = 0.058. The last three scans have
  // middle prices 209, 199.5 and 194.5, an hour apart, which gives a recovery rate of ln(9.5 / 5),
  // about 0.64.
  Play(*learner, {Scan(0s, 200, 180), Buy(1min, 50, 200), Buy(2min, 50, 204), Scan(3min, 220, 198),
                  Scan(63min, 210, 189), Scan(123min, 205, 184)});
  // The row itself names kMarket; the figures are expected under the waypoint passed to
  // ObserveScan.
  learner->ObserveScan("X1-A-M2", {Row("FUEL", 70, 66, 40)});
  // Without this wait, Load could run before the queued writes and read old rows or none.
  Drain();

  auto loaded = Model(nullptr);
  loaded->ObserveTrade(kMarket, "FUEL", true, 10, 10);  // in memory only: kept
  ASSERT_TRUE(loaded->Load({}));
  using Key = std::pair<std::string, std::string>;
  // The middle key was never seen by the learner and has only an unscanned trade in the loaded
  // model, so both sides must read as defaults.
  for (const auto& [waypoint, good] :
       {Key{kMarket, kGood}, Key{kMarket, "FUEL"}, Key{"X1-A-M2", "FUEL"}}) {
    SCOPED_TRACE(waypoint + " " + good);
    const GoodModel want = learner->Get(waypoint, good);
    const GoodModel got = loaded->Get(waypoint, good);
    EXPECT_EQ(got.TradeVolume, want.TradeVolume);
    EXPECT_DOUBLE_EQ(got.BuyImpact, want.BuyImpact);
    EXPECT_DOUBLE_EQ(got.SellImpact, want.SellImpact);
    EXPECT_DOUBLE_EQ(got.RecoveryPerHour, want.RecoveryPerHour);
    EXPECT_EQ(got.ImpactSamples, want.ImpactSamples);
    EXPECT_EQ(got.RecoverySamples, want.RecoverySamples);
  }
  const GoodModel ore = loaded->Get(kMarket, kGood);
  EXPECT_EQ(ore.ImpactSamples, 2);  // the batches and the scans around them
  EXPECT_EQ(ore.RecoverySamples, 1);
  EXPECT_DOUBLE_EQ(ore.SellImpact, kDefaultImpact);  // never sold: stored empty
  EXPECT_EQ(loaded->Get("X1-A-M2", "FUEL").TradeVolume, 40);
  // Repeated stores of the same good update its row instead of adding one, and the trade given to
  // the loaded model leaves no row.
  EXPECT_EQ(world_.QueryInt("SELECT COUNT(*) FROM market_model"), 2);
}

}  // namespace
}  // namespace market
