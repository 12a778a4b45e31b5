/*
 * Checks the route learner against a real migrated database, with clocks moved by hand so that
 * trip times and hourly rewards come out exact. The fixture supplies the write queue, learners
 * that load the stored table as they are built, and helpers that run a trip or read rows back.
 * Tests seed figures before building a learner, and wait for the queue before reading what it
 * stored. They cover valuing, choosing, learning, storing, decay after a reset, failures, a full
 * queue and concurrent traders.
 */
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

// One stored episode row.
struct EpisodeRow {
  // The fields follow the column order of the query in Episodes(), which fills them by position.
  std::string Ship, StateKey, RouteKey;
  int64_t BuyCost = 0, SellRevenue = 0;
  double Reward = 0, Epsilon = 0;
  int64_t WasExploit = 0;
  std::string ResetDate;
};

// Holds one database, one write queue and the log that its learners share. Learners built in the
// same test read the same stored rows, which is how a restart is imitated.
class LearnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = db::testing::MigratedDB(dir_, clock_);
    ASSERT_NE(db_, nullptr);
  }
  // The loop watches the token of root_, not the thread's own, so the stop has to be requested
  // here before the join. Without a running loop there is nothing to join.
  void TearDown() override {
    root_.request_stop();
    if (loop_.joinable()) loop_.join();
  }

  // The write queue; its loop runs only when `run` is set. It keeps time of its own:
  // trips of hours on the learner's clock must not make the writes they queue stale.
  db::DBWriter* Writer(size_t capacity = 100, bool run = true) {
    // Call it at most once in a test: a second call would destroy the queue that the running loop
    // still uses.
    writer_ = std::make_unique<db::DBWriter>(*db_, writer_clock_, capacity);
    if (run) loop_ = std::jthread([this] { writer_->Run(root_.get_token()); });
    return writer_.get();
  }
  // Episode events go to `bus` when one is given.
  std::unique_ptr<QLearner> Learner(db::DBWriter* writer, QLearner::Tuning tuning = {},
                                    uint64_t seed = 7, std::string reset_date = "2025-06-01",
                                    events::EventBus* bus = nullptr) {
    auto l = std::make_unique<QLearner>(*db_, writer, bus, clock_, std::move(reset_date),
                                        log_.Logger(), seed, tuning);
    // The table is read here, once. Figures put in with Store() afterwards stay unknown to this
    // learner until it loads again.
    EXPECT_TRUE(l->LoadQTable({}));
    return l;
  }
  // One round trip of `ship` on `lane` that took `took` and made `profit`.
  std::pair<double, bool> Trip(QLearner& learner, const std::string& ship, const LaneOption& lane,
                               core::Duration took, int64_t profit, int64_t cost = 1000) {
    // The clock moves between start and completion, which is what gives the trip its length.
    // Revenue is cost plus profit, so the reward depends on `profit` and `took` alone.
    learner.StartEpisode(ship, lane);
    learner.RecordBuyCost(ship, cost);
    clock_.Advance(took);
    return learner.CompleteEpisode(ship, cost + profit);
  }
  // Everything submitted so far has been performed (or dropped).
  void Drain() {
    // Exec waits for its own turn, behind the writes queued earlier. It needs the loop to be
    // running.
    ASSERT_TRUE(writer_->Exec({}, [](std::stop_token, db::Database&) { return core::Ok(); }));
  }
  // Writes straight to the database, past the learner and its queue.
  void Store(const std::string& state, const std::string& route, double value) {
    ASSERT_TRUE(db::Queries(*db_).UpsertQValue({}, {state, route, value}));
  }
  // Reads the database, not the learner's memory; empty when there is no such row.
  std::optional<double> Stored(const std::string& state, const std::string& route) {
    std::optional<double> v;
    EXPECT_TRUE(db_->Query({}, "SELECT q_value FROM q_values WHERE state_key = ? AND route_key = ?",
                           {state, route}, [&](const db::Row& row) {
                             v = row.Real(0);
                             return core::Ok();
                           }));
    return v;
  }
  // Ordered by id, so the rows come back in the order they were inserted.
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

  // Members are destroyed from the last to the first, so the order matters: the thread goes before
  // the queue it runs, and the queue before the database it writes to.
  core::ManualClock clock_;
  core::ManualClock writer_clock_;
  db::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_;
  db::testing::CaptureLog log_;
  std::stop_source root_;
  std::unique_ptr<db::DBWriter> writer_;
  std::jthread loop_;
};

// Keys in the form LaneKey documents, buy->sell:good. The names give each lane's place in kOffers
// by estimate.
const std::string kTop = "X1-A-B1->X1-A-C2:IRON_ORE";
const std::string kSecond = "X1-A-D3->X1-A-C2:COPPER_ORE";
const std::string kThird = "X1-A-E4->X1-A-F5:FUEL";
const std::string kFourth = "X1-A-E4->X1-A-B1:FOOD";
const std::string kFifth = "X1-A-D3->X1-A-F5:ICE_WATER";

// Offers as the trade plan makes them: best estimate first.
const std::vector<LaneOption> kOffers = {
    {kTop, 10000}, {kSecond, 8000}, {kThird, 6000}, {kFourth, 4000}, {kFifth, 2000}};

// Each case stores at most one earned and one expected figure for the lane, loads them into a new
// learner and asks for the value.
TEST_F(LearnerTest, ValueIsTheEstimateCorrectedByWhatTripsEarned) {
  struct Case {
    const char* Name;
    std::optional<double> Earned, Expected;
    double Estimate, Value;
  } cases[] = {
      {"never worked: the estimate", std::nullopt, std::nullopt, 1234, 1234},
      {"an earned figure alone says nothing", 5000, std::nullopt, 1234, 1234},
      {"earned twice what was expected", 2000, 1000, 500, 1000},
      {"earned half", 500, 1000, 800, 400},
      {"a correction of at most three times", 100000, 1000, 500, 1500},
      {"a loss corrects it at most to its negative", -5000, 1000, 500, -500},
      {"expected nothing: what was earned", 700, 0, 500, 700},
      {"expected a loss: what was earned", 700, -100, 500, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Clears the figures of the case before, which would otherwise fill in for the ones this case
    // leaves out.
    ASSERT_TRUE(db_->Exec({}, "DELETE FROM q_values", {}));
    if (c.Earned) Store(kEarnedPerHour, kTop, *c.Earned);
    if (c.Expected) Store(kExpectedPerHour, kTop, *c.Expected);
    // Their ratio is far above the limit of three, so mixing them up with the tested lane would
    // show in the value.
    Store(kEarnedPerHour, kSecond, 9e6);  // another lane's figures change nothing
    Store(kExpectedPerHour, kSecond, 1);
    auto learner = Learner(nullptr);
    EXPECT_DOUBLE_EQ(learner->ValueOf(kTop, c.Estimate), c.Value);
  }
}

TEST_F(LearnerTest, PicksTheSecondRankedLaneOnceItsTripsBeatTheirEstimate) {
  // Epsilon stays 0 until the first trip completes; the decay then lifts it to the default floor
  // of 0.02. The fixed seed keeps the later choices repeatable.
  auto learner = Learner(Writer(), {.Epsilon = 0});
  EXPECT_EQ(learner->ChooseLane("S-1", {}), -1);
  EXPECT_EQ(learner->ChooseLane("S-1", kOffers), 0) << "nothing learned: the best estimate";

  // The top lane earns what it was expected to; the second twice its 8000 an hour.
  Trip(*learner, "S-1", kOffers[0], 1h, 10000);
  // 10000 earned against 10000 expected is a ratio of 1, so the lane is still worth its estimate.
  EXPECT_EQ(learner->ChooseLane("S-1", kOffers), 0);
  Trip(*learner, "S-2", kOffers[1], 30min, 8000);
  // 8000 in half an hour is 16000 an hour, twice the estimate. That beats the top lane's 10000, so
  // the next choices go to index 1.
  EXPECT_DOUBLE_EQ(learner->ValueOf(kSecond, 8000), 16000);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(learner->ChooseLane("S-1", kOffers), 1);

  // The correction scales the estimate of now: offered at 4000 the lane is worth 8000,
  // less than the top lane.
  std::vector<LaneOption> later = kOffers;
  later[1].EstimatePerHour = 4000;
  EXPECT_EQ(learner->ChooseLane("S-1", later), 0);
  // Equal values: the earlier offer.
  EXPECT_EQ(learner->ChooseLane("S-1", {{kThird, 5000}, {kFourth, 5000}}), 0);
}

// By value the offers rank 3, 0, 1, 2, 4: 12000, 10000, 8000, 6000 and 2000. Exploring among three
// may therefore return index 3, 0 or 1.
TEST_F(LearnerTest, ExploresAmongTheBestValuedWithItsSeed) {
  // The fourth lane earned three times its estimate: offered at 4000 it is worth 12000,
  // the best.
  Store(kEarnedPerHour, kFourth, 9000);
  Store(kExpectedPerHour, kFourth, 3000);
  std::vector<LaneOption> offers = kOffers;
  offers[3].EstimatePerHour = 4000;

  // No trip completes on this learner, so its rate stays at 0 and it returns the best-valued lane
  // each time.
  auto greedy = Learner(nullptr, {.Epsilon = 0});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(greedy->ChooseLane("S-1", offers), 3);

  // At a rate of 1 each choice is a random pick. The twin must agree step by step, as both make
  // the same draws from the same seed.
  auto explorer = Learner(nullptr, {.Epsilon = 1, .ExploreAmong = 3}, /*seed=*/42);
  auto twin = Learner(nullptr, {.Epsilon = 1, .ExploreAmong = 3}, /*seed=*/42);
  std::multiset<int> picks;
  for (int i = 0; i < 600; ++i) {
    int pick = explorer->ChooseLane("S-1", offers);
    EXPECT_EQ(twin->ChooseLane("S-1", offers), pick) << "same seed, same choices";
    picks.insert(pick);
  }
  for (int i : {0, 1, 3}) {  // uniform among the three best valued: about 200 each
    // For 600 picks at a chance of one third the standard deviation is about 11.5, so a margin of
    // 60 either way is over five of them.
    EXPECT_GT(picks.count(i), 140u) << i;
    EXPECT_LT(picks.count(i), 260u) << i;
  }
  EXPECT_EQ(picks.count(2) + picks.count(4), 0u) << "only the three best are explored";

  // An explored choice is recorded as such with the episode that follows it.
  auto learner = Learner(Writer(), {.Epsilon = 1, .ExploreAmong = 3}, /*seed=*/42);
  int pick = 3;
  // Stops at the first pick that is not the best lane. The learner remembers just the ship's last
  // choice, so the trip has to follow that one directly.
  for (int i = 0; i < 100 && pick == 3; ++i) pick = learner->ChooseLane("S-1", offers);
  ASSERT_NE(pick, 3) << "never explored";
  Trip(*learner, "S-1", offers[static_cast<size_t>(pick)], 1h, 100);
  // A second ship, whose mark is kept apart from the first one's. Starting at -1 makes the loop
  // choose at least once.
  pick = -1;
  for (int i = 0; i < 100 && pick != 3; ++i) pick = learner->ChooseLane("S-2", offers);
  ASSERT_EQ(pick, 3);
  Trip(*learner, "S-2", offers[3], 1h, 100);
  Drain();
  std::vector<EpisodeRow> rows = Episodes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].WasExploit, 0);
  // This pick was drawn at random or made by value; in both cases landing on the best lane is
  // stored as exploiting.
  EXPECT_EQ(rows[1].WasExploit, 1) << "the best-valued lane is no exploration";
}

// Follows two trips on one lane through each place they reach: the return value, the table, the
// event, the recent list and the stored rows.
TEST_F(LearnerTest, EpisodeIsLearnedPublishedAndRecorded) {
  events::EventBus bus(clock_);
  // Subscribed before the first trip, so that its event arrives here.
  events::Subscription sub = bus.Subscribe();
  auto learner = Learner(Writer(), {}, 7, "2025-06-01", &bus);

  // No lane was chosen through the learner first, so the episode counts as exploiting.
  learner->StartEpisode("S-1", {kSecond, 1500});
  learner->RecordBuyCost("S-1", 3000);
  // The two purchases add up to 4000; the sale at 5000 leaves the 1000 that half an hour turns
  // into 2000 an hour.
  learner->RecordBuyCost("S-1", 1000);
  clock_.Advance(30min);
  auto [reward, open] = learner->CompleteEpisode("S-1", 5000);
  EXPECT_TRUE(open);
  EXPECT_DOUBLE_EQ(reward, 2000) << "1000 in half an hour";
  // A first episode on a lane is taken whole.
  EXPECT_DOUBLE_EQ(learner->Value(kEarnedPerHour, kSecond).value_or(-1), 2000);
  EXPECT_DOUBLE_EQ(learner->Value(kExpectedPerHour, kSecond).value_or(-1), 1500);
  // One episode, one decay step. The event and the record below still carry 0.2, the rate the trip
  // ran under.
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.2 * 0.98);

  auto event = sub.Events->TryReceive();
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)->Type, events::kRLEpisode);
  const events::PayloadMap& p = *(*event)->Payload;
  EXPECT_EQ(p.at("route_key").Text(), kSecond);
  EXPECT_DOUBLE_EQ(*p.at("reward").If<double>(), 2000);
  // A first sample is taken whole, so the change equals the reward.
  EXPECT_DOUBLE_EQ(*p.at("q_delta").If<double>(), 2000);
  EXPECT_DOUBLE_EQ(*p.at("epsilon").If<double>(), 0.2) << "the rate before this episode's decay";
  EXPECT_EQ(*p.at("was_exploit").If<bool>(), true);

  // The second trip moves the figures by the learning rate.
  learner->StartEpisode("S-1", {kSecond, 2500});
  clock_.Advance(1h);
  // Nothing was bought in this episode, so the whole 3000 of revenue is the reward of its hour.
  // The first trip's 4000 must not count again.
  EXPECT_DOUBLE_EQ(learner->CompleteEpisode("S-1", 3000).first, 3000);
  EXPECT_DOUBLE_EQ(learner->Value(kEarnedPerHour, kSecond).value_or(-1), 2000 + 0.3 * 1000);
  EXPECT_DOUBLE_EQ(learner->Value(kExpectedPerHour, kSecond).value_or(-1), 1500 + 0.3 * 1000);

  // The dashboard reads the same episodes back from memory, oldest first.
  const std::vector<LearnedEpisode> recent = learner->Stats().Recent;
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0].Number, 1u);
  EXPECT_EQ(recent[0].Lane, kSecond);
  EXPECT_DOUBLE_EQ(recent[0].Reward, 2000);
  EXPECT_DOUBLE_EQ(recent[0].Epsilon, 0.2);
  EXPECT_TRUE(recent[0].WasExploit);
  EXPECT_DOUBLE_EQ(recent[0].QDelta, 2000);
  EXPECT_EQ(recent[1].Number, 2u);
  EXPECT_DOUBLE_EQ(recent[1].Reward, 3000);
  EXPECT_DOUBLE_EQ(recent[1].Epsilon, 0.2 * 0.98);
  // The change is 0.3 * (3000 - 2000), the learning rate's share of the gap.
  EXPECT_DOUBLE_EQ(recent[1].QDelta, 300);

  Drain();
  // Each figure was written twice; the later write has to be the one that remains.
  EXPECT_DOUBLE_EQ(Stored(kEarnedPerHour, kSecond).value_or(-1), 2300);
  EXPECT_DOUBLE_EQ(Stored(kExpectedPerHour, kSecond).value_or(-1), 1800);
  std::vector<EpisodeRow> rows = Episodes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Ship, "S-1");
  EXPECT_EQ(rows[0].StateKey, kEarnedPerHour);
  EXPECT_EQ(rows[0].RouteKey, kSecond);
  EXPECT_EQ(rows[0].BuyCost, 4000);
  EXPECT_EQ(rows[0].SellRevenue, 5000);
  EXPECT_DOUBLE_EQ(rows[0].Reward, 2000);
  EXPECT_DOUBLE_EQ(rows[0].Epsilon, 0.2);
  EXPECT_EQ(rows[0].WasExploit, 1);
  EXPECT_EQ(rows[0].ResetDate, "2025-06-01");
  EXPECT_EQ(rows[1].BuyCost, 0);
  EXPECT_DOUBLE_EQ(rows[1].Reward, 3000);
  // A dropped write would have left a warning here.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(LearnerTest, RewardIsPerHourOfTheTripAndClippedEverywhereItGoes) {
  events::EventBus bus(clock_);
  events::Subscription sub = bus.Subscribe();
  auto learner = Learner(Writer(), {}, 7, "", &bus);
  // The reward is profit over hours: -500 in a quarter of an hour is -2000, and 1000 in a trip
  // timed as a minute is 60000. The clipped cases would otherwise reach 6,000,000,000 and
  // -6,000,000.
  struct Case {
    const char* Name;
    core::Duration Took;
    int64_t Profit;
    double Reward;
  } cases[] = {
      {"an hour", 1h, 1000, 1000},
      {"two hours", 2h, 1000, 500},
      {"a loss", 15min, -500, -2000},
      {"a short trip is timed as a minute", 10s, 1000, 60000},
      {"an instant trip too", 0s, 1000, 60000},
      {"clipped above", 1min, 100'000'000, QLearner::kMaxReward},
      {"clipped below", 1h, -6'000'000, -QLearner::kMaxReward},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Each case's name serves as its lane, so each sample is a first one and the table shows the
    // reward unchanged. The cost of 10,000,000 keeps revenue positive even after the loss of
    // 6,000,000.
    auto [reward, open] = Trip(*learner, "S-1", {c.Name, 100}, c.Took, c.Profit, 10'000'000);
    ASSERT_TRUE(open);
    EXPECT_DOUBLE_EQ(reward, c.Reward);
    EXPECT_DOUBLE_EQ(learner->Value(kEarnedPerHour, c.Name).value_or(0), c.Reward);
    // Takes one event for each trip, so the next case meets its own.
    auto event = sub.Events->TryReceive();
    ASSERT_TRUE(event.has_value());
    EXPECT_DOUBLE_EQ(*(*event)->Payload->at("reward").If<double>(), c.Reward);
  }
  EXPECT_EQ(learner->Stats().LastReward, -QLearner::kMaxReward);
  Drain();
  std::vector<EpisodeRow> rows = Episodes();
  ASSERT_EQ(rows.size(), std::size(cases));
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_DOUBLE_EQ(rows[i].Reward, cases[i].Reward) << cases[i].Name;
    EXPECT_EQ(rows[i].ResetDate, "") << "no reset date known";
  }
}

TEST_F(LearnerTest, OnlyTheShipsOpenEpisodeIsLearnedFrom) {
  auto learner = Learner(nullptr);
  // A completion without a start must report false and leave the rate, the count and the last
  // reward untouched.
  EXPECT_EQ(learner->CompleteEpisode("S-1", 9000), std::make_pair(0.0, false));
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.2) << "nothing learned, nothing decayed";
  EXPECT_EQ(learner->Stats().Episodes, 0u);
  EXPECT_FALSE(learner->Stats().LastReward.has_value());

  learner->RecordBuyCost("S-1", 500);  // no episode: ignored
  learner->StartEpisode("S-1", kOffers[0]);
  learner->RecordBuyCost("S-1", 700);
  // The 700 already spent goes with the abandoned episode. If it carried over, the reward below
  // would be 300 instead of 1000.
  learner->StartEpisode("S-1", kOffers[1]);  // abandons the first
  learner->StartEpisode("S-2", kOffers[2]);
  learner->RecordBuyCost("S-1", 200);
  learner->RecordBuyCost("S-2", 50);
  clock_.Advance(1h);

  // 1200 less the 200 bought since the second start, over one hour. The repeated call then finds
  // no open episode.
  EXPECT_EQ(learner->CompleteEpisode("S-1", 1200), std::make_pair(1000.0, true));
  EXPECT_EQ(learner->CompleteEpisode("S-1", 1200), std::make_pair(0.0, false));
  // The other ship's episode ran alongside with costs of its own: 150 less 50.
  EXPECT_EQ(learner->CompleteEpisode("S-2", 150), std::make_pair(100.0, true));
  // The abandoned lane gained neither figure, not even the expected one, since both are learned at
  // completion.
  EXPECT_FALSE(learner->Value(kEarnedPerHour, kTop).has_value());
  EXPECT_FALSE(learner->Value(kExpectedPerHour, kTop).has_value());
  EXPECT_DOUBLE_EQ(learner->Value(kEarnedPerHour, kSecond).value_or(0), 1000);
  EXPECT_DOUBLE_EQ(learner->Value(kExpectedPerHour, kSecond).value_or(0), 8000);
  // Two episodes completed, so two decay steps; the calls that returned false add none.
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.2 * 0.98 * 0.98);
  EXPECT_TRUE(Episodes().empty()) << "no write queue, nothing stored";
  LearnerStats stats = learner->Stats();
  EXPECT_EQ(stats.Episodes, 2u);
  EXPECT_EQ(stats.LastReward, 100.0);
  EXPECT_DOUBLE_EQ(stats.Epsilon, learner->Epsilon());
}

TEST_F(LearnerTest, ExplorationDecaysToItsFloor) {
  auto learner = Learner(nullptr, {.Epsilon = 0.5, .EpsilonMin = 0.1, .EpsilonDecay = 0.5});
  // The third step would reach 0.0625 and is held at 0.1, where the rate then stays.
  for (double expected : {0.25, 0.125, 0.1, 0.1}) {
    Trip(*learner, "S-1", kOffers[0], 1h, 100);
    EXPECT_DOUBLE_EQ(learner->Epsilon(), expected);
  }
}

TEST_F(LearnerTest, RowsOfAnOlderFormLoadButAreNotUsed) {
  // A per-trip value of earlier versions, under its old situation key.
  const std::string old_state = "X1-A-B1|X1-A-C2|IRON_ORE|mid";
  // Large enough to put these lanes far ahead if the old rows were used.
  Store(old_state, kTop, 9e6);
  Store(old_state, kFifth, 9e6);
  Store(kEarnedPerHour, kThird, 600);
  Store(kExpectedPerHour, kThird, 300);

  auto learner = Learner(nullptr, {.Epsilon = 0});  // loads, or fails the test
  EXPECT_FALSE(learner->Value(old_state, kTop).has_value());
  EXPECT_DOUBLE_EQ(learner->ValueOf(kTop, 100), 100);
  EXPECT_DOUBLE_EQ(learner->ValueOf(kThird, 100), 200) << "rows of the new form are used";
  // The lane with the old row has the lower estimate here, so choosing index 0 shows that the row
  // has no say.
  EXPECT_EQ(learner->ChooseLane("S-1", {{kSecond, 200}, {kTop, 100}}), 0) << "by the estimates";
  std::string line = log_.Find("q-table: rows of an older form left unused");
  // The two old rows are counted in a single log line; the two of the new form are not.
  EXPECT_NE(line.find("\"rows\":2"), std::string::npos) << line;
  EXPECT_DOUBLE_EQ(Stored(old_state, kTop).value_or(0), 9e6) << "left in the table";
}

// A second learner on the same database stands for the restarted process. It must value and choose
// as the first one does.
TEST_F(LearnerTest, LearnedValuesSurviveARestart) {
  auto before = Learner(Writer(), {.Epsilon = 0});
  Trip(*before, "S-1", kOffers[3], 1h, 8000);   // twice its estimate
  Trip(*before, "S-1", kOffers[3], 1h, 12000);  // three times
  const double earned = 8000 + 0.3 * (12000 - 8000);
  EXPECT_DOUBLE_EQ(before->Value(kEarnedPerHour, kFourth).value_or(0), earned);
  // The ratio is 9200 / 4000 = 2.3, as the expected figure stayed at 4000 through both trips.
  EXPECT_EQ(before->ChooseLane("S-1", kOffers), 0) << "4000 corrected to 9200 is no 10000";
  // The second learner reads the database as it is built, so the queued figures have to be there
  // first.
  Drain();

  auto after = Learner(nullptr, {.Epsilon = 0});
  EXPECT_DOUBLE_EQ(after->Value(kEarnedPerHour, kFourth).value_or(0), earned);
  EXPECT_DOUBLE_EQ(after->Value(kExpectedPerHour, kFourth).value_or(0), 4000);
  EXPECT_DOUBLE_EQ(after->ValueOf(kFourth, 5000), before->ValueOf(kFourth, 5000));
  std::vector<LaneOption> offers = kOffers;
  offers[3].EstimatePerHour = 5000;  // worth 11500 now
  EXPECT_EQ(after->ChooseLane("S-1", offers), 3);
  EXPECT_EQ(before->ChooseLane("S-1", offers), 3);
  // Two trips, so two writes of the lane's earned figure.
  EXPECT_EQ(db::testing::QueryInt(*db_, "SELECT update_count FROM q_values WHERE route_key = '" +
                                            kFourth + "' AND state_key = 'per_hour'"),
            2);
}

TEST_F(LearnerTest, DecayScalesStoredValuesAndRestartsExploration) {
  auto learner = Learner(Writer());
  Trip(*learner, "S-1", kOffers[2], 1h, 9000);  // values still waiting in the queue
  ASSERT_LT(learner->Epsilon(), 0.2);

  // The decay goes through the same queue, behind the figures the trip just left there. Were it to
  // overtake them, they would be stored unscaled.
  ASSERT_TRUE(learner->ApplyDecay({}, 0.7));
  EXPECT_DOUBLE_EQ(Stored(kEarnedPerHour, kThird).value_or(0), 0.7 * 9000);
  EXPECT_DOUBLE_EQ(learner->Value(kEarnedPerHour, kThird).value_or(0), 0.7 * 9000);
  EXPECT_DOUBLE_EQ(learner->Value(kExpectedPerHour, kThird).value_or(0), 0.7 * 6000);
  // 6300 / 4200 is the same 1.5 as 9000 / 6000 before the decay.
  EXPECT_DOUBLE_EQ(learner->ValueOf(kThird, 1000), 1500) << "the correction outlives the decay";
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.2);
}

TEST_F(LearnerTest, FailedLoadOrDecayIsWrappedAndKeepsTheTable) {
  Store(kEarnedPerHour, kTop, 40);
  Store(kExpectedPerHour, kTop, 80);
  auto learner = Learner(Writer());
  Trip(*learner, "S-1", {kTop, 80}, 1h, 1040);  // 40 + 0.3 * (1040 - 40) = 340
  // The trip's writes must be done before the database closes, or they would fail instead.
  Drain();
  ASSERT_TRUE(db_->Close());

  // The load fails at its read, before the table in memory is swapped.
  auto load = learner->LoadQTable({});
  ASSERT_FALSE(load);
  // rfind with position 0 matches at the very start only, so this checks the prefix that the
  // wrapping adds.
  EXPECT_EQ(load.error().Message().rfind("load q-table: ", 0), 0u) << load.error().Message();
  EXPECT_TRUE(core::Is(load.error(), db::kErrClosed));
  // The scaling fails first, so neither the reload nor the exploration reset is reached.
  auto decay = learner->ApplyDecay({}, 0.7);
  ASSERT_FALSE(decay);
  EXPECT_EQ(decay.error().Message().rfind("decay q-values: ", 0), 0u) << decay.error().Message();
  // Still the 340 learned by the trip, not the 40 that was loaded.
  EXPECT_DOUBLE_EQ(learner->Value(kEarnedPerHour, kTop).value_or(0), 340);
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.2 * 0.98) << "a failed decay does not reset it";
}

TEST_F(LearnerTest, NeverWaitsForAFullWriteQueue) {
  // A queue of one place whose loop never runs: every write after the first has to be
  // dropped, and the learner must carry on regardless.
  auto learner = Learner(Writer(/*capacity=*/1, /*run=*/false));
  for (int64_t profit : {1000, 2000, 3000}) {
    EXPECT_TRUE(Trip(*learner, "S-1", kOffers[0], 1h, profit).second);
  }
  // The samples 1000, 2000 and 3000 give 1000, then 1300, then 1810: learning goes on in memory
  // although the writes are dropped.
  EXPECT_NEAR(learner->Value(kEarnedPerHour, kTop).value_or(0), 1300 + 0.3 * (3000 - 1300), 1e-9);
  // There is no Drain() in this test: with no loop running, its Exec would have nobody to perform
  // it.
  EXPECT_EQ(writer_->QueueLength(), 1u);
  // Three writes an episode (two figures and the record); one of nine entered.
  std::vector<std::string> lines = log_.Lines();
  EXPECT_EQ(lines.size(), 8u);
  size_t episodes_dropped = 0;
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("db-writer: queue full, write dropped"), std::string::npos) << line;
    // The comparison adds 1 for a matching line and 0 for another.
    episodes_dropped += line.find("\"write\":\"insert rl episode\"") != std::string::npos;
  }
  // An episode queues its two figures before its record, so the one free place went to the first
  // trip's earned figure and all three records were dropped.
  EXPECT_EQ(episodes_dropped, 3u);
}

TEST_F(LearnerTest, ConcurrentTradersLearnEveryEpisodeOnce) {
  // 600 episodes of three writes make 1800, well within the capacity, so none may be dropped.
  auto learner = Learner(Writer(/*capacity=*/10000));
  constexpr int kShips = 4, kTrips = 150;
  {
    // The threads join at the end of this block, before anything is drained or counted.
    std::vector<std::jthread> ships;
    for (int s = 0; s < kShips; ++s) {
      ships.emplace_back([&, s] {
        const std::string ship = "S-" + std::to_string(s);
        for (int i = 0; i < kTrips; ++i) {
          int idx = learner->ChooseLane(ship, kOffers);
          // The offers are not empty, so the index cannot be -1 and the cast is valid.
          learner->StartEpisode(ship, kOffers[static_cast<size_t>(idx)]);
          learner->RecordBuyCost(ship, 100);
          learner->ValueOf(kTop, 1000);
          learner->CompleteEpisode(ship, 100 + s);
        }
      });
    }
    ships.emplace_back([&] {
      // Reloads swap the table while the traders learn. The checks below therefore count episodes
      // and do not look at learned values, which depend on the timing.
      for (int i = 0; i < 20; ++i) EXPECT_TRUE(learner->LoadQTable({}));
    });
  }
  Drain();
  EXPECT_EQ(Episodes().size(), static_cast<size_t>(kShips * kTrips));
  EXPECT_EQ(learner->Stats().Episodes, static_cast<uint64_t>(kShips * kTrips));
  // However the traders' completions interleaved, the latest ten are kept in order.
  const std::vector<LearnedEpisode> recent = learner->Stats().Recent;
  ASSERT_EQ(recent.size(), QLearner::kRecentEpisodes);
  for (size_t i = 0; i < recent.size(); ++i) {
    // With 600 episodes the ten kept are 591 to 600.
    EXPECT_EQ(recent[i].Number, kShips * kTrips - QLearner::kRecentEpisodes + 1 + i);
  }
  // From 0.2, steps of 0.98 reach the floor after 114 episodes, so 600 end on it in whatever order
  // they complete.
  EXPECT_DOUBLE_EQ(learner->Epsilon(), 0.02);
  EXPECT_TRUE(log_.Lines().empty());
}

}  // namespace
}  // namespace strategy
