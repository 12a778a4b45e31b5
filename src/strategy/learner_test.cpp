#include "strategy/learner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>
#include <vector>

#include "db/queries.h"
#include "db/testing/capture_log.h"
#include "db/testing/temp_db.h"

namespace strategy {
namespace {

using namespace std::chrono_literals;
using market::TradeRoute;

TradeRoute Route(std::string buy, std::string sell, std::string good, int margin = 200) {
  TradeRoute r;
  r.BuyWaypoint = std::move(buy);
  r.SellWaypoint = std::move(sell);
  r.Good = std::move(good);
  r.MarginPerUnit = margin;
  r.Units = 10;
  return r;
}

TEST(LearnerKeysTest, KeysAndMarginTiers) {
  struct Case {
    int Margin;
    const char* Tier;
  } cases[] = {{-40, "low"}, {99, "low"}, {100, "mid"}, {500, "mid"}, {501, "high"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Margin);
    TradeRoute r = Route("X1-A-B1", "X1-A-C2", "IRON_ORE", c.Margin);
    EXPECT_STREQ(MarginTier(c.Margin), c.Tier);
    EXPECT_EQ(StateKey(r), std::string("X1-A-B1|X1-A-C2|IRON_ORE|") + c.Tier);
    EXPECT_EQ(RouteKey(r), "X1-A-B1->X1-A-C2:IRON_ORE");
  }
}

// One stored episode row.
struct EpisodeRow {
  std::string Ship, StateKey, RouteKey;
  int64_t BuyCost = 0, SellRevenue = 0;
  double Reward = 0, Epsilon = 0;
  int64_t WasExploit = 0;
  std::string ResetDate;
};

class LearnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::testing::MigratedDB(dir_, clock_);
    ASSERT_NE(db_, nullptr);
  }
  void TearDown() override {
    root_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  // The write queue; its loop runs only when `run` is set.
  db::DBWriter* Writer(size_t capacity = 100, bool run = true) {
    writer_ = std::make_unique<db::DBWriter>(*db_, clock_, capacity);
    if (run) loop_ = std::jthread([this] { writer_->Run(root_.get_token()); });
    return writer_.get();
  }
  // Episode events go to `bus` when one is given.
  std::unique_ptr<QLearner> Learner(db::DBWriter* writer, QLearner::Tuning tuning = {},
                                    uint64_t seed = 7, std::string reset_date = "2025-06-01",
                                    events::EventBus* bus = nullptr) {
    auto l = std::make_unique<QLearner>(*db_, writer, bus, std::move(reset_date), log_.Logger(),
                                        seed, tuning);
    EXPECT_TRUE(l->LoadQTable({}));
    return l;
  }
  // Everything submitted so far has been performed (or dropped).
  void Drain() {
    ASSERT_TRUE(writer_->Exec({}, [](std::stop_token, db::Database&) { return core::Ok(); }));
  }
  void Store(const std::string& state, const std::string& route, double value) {
    ASSERT_TRUE(db::Queries(*db_).UpsertQValue({}, {state, route, value}));
  }
  std::optional<double> Stored(const std::string& state, const std::string& route) {
    std::optional<double> v;
    EXPECT_TRUE(db_->Query({}, "SELECT q_value FROM q_values WHERE state_key = ? AND route_key = ?",
                           {state, route}, [&](const db::Row& row) {
                             v = row.Real(0);
                             return core::Ok();
                           }));
    return v;
  }
  std::vector<EpisodeRow> Episodes() {
    std::vector<EpisodeRow> out;
    EXPECT_TRUE(db_->Query({},
                           "SELECT ship_symbol, state_key, route_key, buy_cost, sell_revenue, "
                           "reward, epsilon, was_exploit, reset_date FROM rl_episodes ORDER BY id",
                           {}, [&](const db::Row& r) {
                             out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4),
                                            r.Real(5), r.Real(6), r.Int(7), r.Text(8)});
                             return core::Ok();
                           }));
    return out;
  }

  core::ManualClock clock_;
  db::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  db::testing::CaptureLog log_;
  std::stop_source root_;
  std::unique_ptr<db::DBWriter> writer_;
  std::jthread loop_;
};

const TradeRoute kTop = Route("X1-A-B1", "X1-A-C2", "IRON_ORE");
const TradeRoute kSecond = Route("X1-A-D3", "X1-A-C2", "COPPER_ORE");
const TradeRoute kThird = Route("X1-A-E4", "X1-A-F5", "FUEL");
const TradeRoute kFourth = Route("X1-A-E4", "X1-A-B1", "FOOD");
const TradeRoute kFifth = Route("X1-A-D3", "X1-A-F5", "ICE_WATER");

TEST_F(LearnerTest, TakesTheTopRouteWhenNothingLearnedMatchesTheOffer) {
  Store(StateKey(kTop), "X9-Z-A1->X9-Z-B2:GOLD", 500);  // known state, other routes
  auto learner = Learner(nullptr, {.Epsilon = 1});      // would explore if it could
  const std::vector<TradeRoute> known = {kTop, kSecond, kThird};
  const std::vector<TradeRoute> unknown = {kSecond, kTop, kThird};

  EXPECT_EQ(learner->ChooseRoute("S-1", {}), -1);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(learner->ChooseRoute("S-1", unknown), 0);
    EXPECT_EQ(learner->ChooseRoute("S-1", known), 0);
  }
}

TEST_F(LearnerTest, ExploitsTheBestValueEarlierOnATieAndExploresWithItsSeed) {
  // Values are looked up under the top route's situation, whatever route they name.
  const std::string state = StateKey(kTop);
  Store(state, RouteKey(kSecond), 5);
  Store(state, RouteKey(kThird), 9);
  Store(state, RouteKey(kFourth), 9);
  Store(state, RouteKey(kFifth), -3);
  const std::vector<TradeRoute> routes = {kTop, kSecond, kThird, kFourth, kFifth};

  auto greedy = Learner(nullptr, {.Epsilon = 0});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(greedy->ChooseRoute("S-1", routes), 2);

  auto explorer = Learner(nullptr, {.Epsilon = 1}, /*seed=*/42);
  auto twin = Learner(nullptr, {.Epsilon = 1}, /*seed=*/42);
  std::multiset<int> picks;
  for (int i = 0; i < 400; ++i) {
    int pick = explorer->ChooseRoute("S-1", routes);
    EXPECT_EQ(twin->ChooseRoute("S-1", routes), pick) << "same seed, same choices";
    picks.insert(pick);
  }
  EXPECT_EQ(picks.count(0), 0u) << "only routes with a learned value are explored";
  for (int i = 1; i <= 4; ++i) {  // uniform among the four: about 100 each
    EXPECT_GT(picks.count(i), 60u) << i;
    EXPECT_LT(picks.count(i), 140u) << i;
  }
}

TEST_F(LearnerTest, EpisodeIsLearnedPublishedAndRecorded) {
  events::EventBus bus(clock_);
  events::Subscription sub = bus.Subscribe();
  auto learner = Learner(Writer(), {}, 7, "2025-06-01", &bus);

  learner->StartEpisode("S-1", kSecond, /*exploit=*/true);
  learner->RecordBuyCost("S-1", 3000);
  learner->RecordBuyCost("S-1", 1000);
  auto [reward, open] = learner->CompleteEpisode("S-1", 5000);
  EXPECT_TRUE(open);
  EXPECT_DOUBLE_EQ(reward, 1000);
  // A first episode on a new pair moves its value from 0 a tenth of the way.
  EXPECT_DOUBLE_EQ(learner->Value(StateKey(kSecond), RouteKey(kSecond)).value_or(-1), 100);
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.8 * 0.995);

  auto event = sub.Events->TryReceive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)->Type, events::kRLEpisode);
  const events::PayloadMap& p = *(*event)->Payload;
  EXPECT_EQ(p.at("route_key").Text(), RouteKey(kSecond));
  EXPECT_DOUBLE_EQ(*p.at("reward").If<double>(), 1000);
  EXPECT_DOUBLE_EQ(*p.at("q_delta").If<double>(), 100);
  EXPECT_DOUBLE_EQ(*p.at("epsilon").If<double>(), 0.8) << "the rate before this episode's decay";
  EXPECT_EQ(*p.at("was_exploit").If<bool>(), true);

  Drain();
  EXPECT_DOUBLE_EQ(Stored(StateKey(kSecond), RouteKey(kSecond)).value_or(-1), 100);
  std::vector<EpisodeRow> rows = Episodes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Ship, "S-1");
  EXPECT_EQ(rows[0].StateKey, StateKey(kSecond));
  EXPECT_EQ(rows[0].RouteKey, RouteKey(kSecond));
  EXPECT_EQ(rows[0].BuyCost, 4000);
  EXPECT_EQ(rows[0].SellRevenue, 5000);
  EXPECT_DOUBLE_EQ(rows[0].Reward, 1000);
  EXPECT_DOUBLE_EQ(rows[0].Epsilon, 0.8);
  EXPECT_EQ(rows[0].WasExploit, 1);
  EXPECT_EQ(rows[0].ResetDate, "2025-06-01");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(LearnerTest, RewardsAreClippedEverywhereTheyGo) {
  events::EventBus bus(clock_);
  events::Subscription sub = bus.Subscribe();
  auto learner = Learner(Writer(), {}, 7, "", &bus);
  struct Case {
    TradeRoute Route;
    int64_t Revenue, Cost;
    double Reward;
  } cases[] = {
      {kTop, 120000, 10000, 50000},
      {kSecond, 0, 70000, -50000},
      {kThird, 60000, 10000, 50000},  // exactly at the limit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RouteKey(c.Route));
    learner->StartEpisode("S-1", c.Route, false);
    learner->RecordBuyCost("S-1", c.Cost);
    EXPECT_DOUBLE_EQ(learner->CompleteEpisode("S-1", c.Revenue).first, c.Reward);
    EXPECT_DOUBLE_EQ(learner->Value(StateKey(c.Route), RouteKey(c.Route)).value_or(0),
                     c.Reward / 10);
    auto event = sub.Events->TryReceive();
    ASSERT_TRUE(event.has_value());
    EXPECT_DOUBLE_EQ(*(*event)->Payload->at("reward").If<double>(), c.Reward);
  }
  Drain();
  std::vector<EpisodeRow> rows = Episodes();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_DOUBLE_EQ(rows[i].Reward, cases[i].Reward);
    EXPECT_EQ(rows[i].ResetDate, "") << "no reset date known";
  }
}

TEST_F(LearnerTest, OnlyTheShipsOpenEpisodeIsLearnedFrom) {
  auto learner = Learner(nullptr);
  EXPECT_EQ(learner->CompleteEpisode("S-1", 9000), std::make_pair(0.0, false));
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.8) << "nothing learned, nothing decayed";
  EXPECT_EQ(learner->Stats().Episodes, 0u);
  EXPECT_FALSE(learner->Stats().LastReward.has_value());

  learner->RecordBuyCost("S-1", 500);  // no episode: ignored
  learner->StartEpisode("S-1", kTop, false);
  learner->RecordBuyCost("S-1", 700);
  learner->StartEpisode("S-1", kSecond, false);  // abandons the first
  learner->StartEpisode("S-2", kThird, false);
  learner->RecordBuyCost("S-1", 200);
  learner->RecordBuyCost("S-2", 50);

  EXPECT_EQ(learner->CompleteEpisode("S-1", 1200), std::make_pair(1000.0, true));
  EXPECT_EQ(learner->CompleteEpisode("S-1", 1200), std::make_pair(0.0, false));
  EXPECT_EQ(learner->CompleteEpisode("S-2", 150), std::make_pair(100.0, true));
  EXPECT_FALSE(learner->Value(StateKey(kTop), RouteKey(kTop)).has_value());
  EXPECT_DOUBLE_EQ(learner->Value(StateKey(kSecond), RouteKey(kSecond)).value_or(0), 100);
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.8 * 0.995 * 0.995);
  EXPECT_TRUE(Episodes().empty()) << "no write queue, nothing stored";
  LearnerStats stats = learner->Stats();
  EXPECT_EQ(stats.Episodes, 2u);
  EXPECT_EQ(stats.LastReward, 100.0);
  EXPECT_DOUBLE_EQ(stats.Epsilon, learner->Epsilon());
}

TEST_F(LearnerTest, LearnedValuesSurviveARestart) {
  const std::string state = StateKey(kTop);
  Store(state, RouteKey(kSecond), 5);
  Store(state, RouteKey(kThird), 9);
  const std::vector<TradeRoute> routes = {kTop, kSecond, kThird};

  auto before = Learner(Writer(), {.Epsilon = 0});
  for (int64_t revenue : {1000, 2000}) {
    before->StartEpisode("S-1", kFourth, false);
    before->CompleteEpisode("S-1", revenue);
  }
  const double learned = 100 + 0.1 * (2000 - 100);
  EXPECT_DOUBLE_EQ(before->Value(StateKey(kFourth), RouteKey(kFourth)).value_or(0), learned);
  Drain();

  auto after = Learner(nullptr, {.Epsilon = 0});
  EXPECT_DOUBLE_EQ(after->Value(StateKey(kFourth), RouteKey(kFourth)).value_or(0), learned);
  EXPECT_EQ(after->ChooseRoute("S-1", routes), before->ChooseRoute("S-1", routes));
  EXPECT_EQ(after->ChooseRoute("S-1", routes), 2);
  EXPECT_EQ(db::testing::QueryInt(*db_, "SELECT update_count FROM q_values WHERE route_key = '" +
                                            RouteKey(kFourth) + "'"),
            2);
}

TEST_F(LearnerTest, DecayScalesStoredValuesAndRestartsExploration) {
  auto learner = Learner(Writer());
  learner->StartEpisode("S-1", kTop, false);
  learner->CompleteEpisode("S-1", 1000);  // value 100, still waiting in the queue
  ASSERT_LT(learner->Epsilon(), 0.8);

  ASSERT_TRUE(learner->ApplyDecay({}, 0.7));
  EXPECT_DOUBLE_EQ(Stored(StateKey(kTop), RouteKey(kTop)).value_or(0), 70);
  EXPECT_DOUBLE_EQ(learner->Value(StateKey(kTop), RouteKey(kTop)).value_or(0), 70);
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.8);
}

TEST_F(LearnerTest, FailedLoadOrDecayIsWrappedAndKeepsTheTable) {
  Store(StateKey(kTop), RouteKey(kTop), 40);
  auto learner = Learner(Writer());
  learner->StartEpisode("S-1", kTop, false);
  learner->CompleteEpisode("S-1", 1040);  // 40 + 0.1 * (1040 - 40) = 140
  Drain();
  ASSERT_TRUE(db_->Close());

  auto load = learner->LoadQTable({});
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().Message().rfind("load q-table: ", 0), 0u) << load.error().Message();
  EXPECT_TRUE(core::Is(load.error(), db::kErrClosed));
  auto decay = learner->ApplyDecay({}, 0.7);
  ASSERT_FALSE(decay);
  EXPECT_EQ(decay.error().Message().rfind("decay q-values: ", 0), 0u) << decay.error().Message();
  EXPECT_DOUBLE_EQ(learner->Value(StateKey(kTop), RouteKey(kTop)).value_or(0), 140);
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.8 * 0.995) << "a failed decay does not reset it";
}

TEST_F(LearnerTest, NeverWaitsForAFullWriteQueue) {
  // A queue of one place whose loop never runs: every write after the first has to be
  // dropped, and the learner must carry on regardless.
  auto learner = Learner(Writer(/*capacity=*/1, /*run=*/false));
  for (int64_t revenue : {1000, 2000, 3000}) {
    learner->StartEpisode("S-1", kTop, false);
    EXPECT_TRUE(learner->CompleteEpisode("S-1", revenue).second);
  }
  EXPECT_NEAR(learner->Value(StateKey(kTop), RouteKey(kTop)).value_or(0), 561, 1e-9);
  EXPECT_EQ(writer_->QueueLength(), 1u);
  std::string dropped = log_.Find("db-writer: queue full, write dropped");
  EXPECT_NE(dropped.find("\"write\":\"insert rl episode\""), std::string::npos) << dropped;
  EXPECT_EQ(log_.Lines().size(), 5u);  // one of six writes entered
}

TEST_F(LearnerTest, ConcurrentTradersLearnEveryEpisodeOnce) {
  auto learner = Learner(Writer(/*capacity=*/10000));
  const std::vector<TradeRoute> routes = {kTop, kSecond, kThird};
  constexpr int kShips = 4, kTrips = 150;
  {
    std::vector<std::jthread> ships;
    for (int s = 0; s < kShips; ++s) {
      ships.emplace_back([&, s] {
        const std::string ship = "S-" + std::to_string(s);
        for (int i = 0; i < kTrips; ++i) {
          int idx = learner->ChooseRoute(ship, routes);
          learner->StartEpisode(ship, routes[idx], false);
          learner->RecordBuyCost(ship, 100);
          learner->CompleteEpisode(ship, 100 + s);
        }
      });
    }
    ships.emplace_back([&] {
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(learner->LoadQTable({}));
    });
  }
  Drain();
  EXPECT_EQ(Episodes().size(), static_cast<size_t>(kShips * kTrips));
  EXPECT_EQ(learner->Stats().Episodes, static_cast<uint64_t>(kShips * kTrips));
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.05);
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace strategy
