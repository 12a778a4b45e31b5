/*
 * Checks the downsampling on series built in memory and the SQL reads on rows inserted straight
 * into a temporary, migrated database. The downsampling tests share ExpectFaithful, which holds
 * for whatever points are picked, and add checks on the points that matter to each series. The
 * database tests place rows on and just beside the time bounds, so that an inclusive bound turned
 * strict, or the reverse, shows up.
 */
#include "history/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "core/time_text.h"
#include "db/testing/temp_db.h"

namespace history {
namespace {

using namespace std::chrono_literals;

// The result is dereferenced without a check, so this is only for literals known to parse.
core::TimePoint At(const char* rfc3339) { return *core::ParseRFC3339(rfc3339); }

const core::TimePoint kStart = At("2026-03-01T00:00:00Z");

// `n` samples a minute apart from kStart, with the values `value(i)`.
template <class F>
std::vector<CreditSample> Minutes(int n, F value) {
  std::vector<CreditSample> out;
  for (int i = 0; i < n; ++i) out.push_back(CreditSample{kStart + i * 1min, value(i)});
  return out;
}

// Every kept point is a sample of the series, in order, and the oldest and newest are
// kept.
void ExpectFaithful(const std::vector<CreditSample>& in, const std::vector<CreditSample>& out) {
  // front() and back() need a point to look at, so an empty result ends the helper here. An ASSERT
  // returns from the helper only; the calling test goes on.
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front(), in.front());
  EXPECT_EQ(out.back(), in.back());
  // j only moves forward. A point older than the one before it is therefore not found again, and j
  // runs to the end of the series.
  size_t j = 0;
  for (const CreditSample& p : out) {
    while (j < in.size() && !(in[j] == p)) ++j;
    ASSERT_LT(j, in.size()) << "a point that is no sample, or out of order";
  }
}

TEST(DownsampleTest, ShortSeriesComeBackUnchanged) {
  EXPECT_TRUE(Downsample({}, 500).empty());
  auto three = Minutes(3, [](int i) { return 100 + i; });
  EXPECT_EQ(Downsample(three, 500), three);
  // A series of exactly max_points samples is the largest that must come back untouched.
  auto exact = Minutes(500, [](int i) { return i; });
  EXPECT_EQ(Downsample(exact, 500), exact);
}

TEST(DownsampleTest, LongSeriesKeepAtMostTheLimitAndTheirShape) {
  // Thirty days of minutes: a climb, a crash at day 20, a new climb.
  auto month = Minutes(30 * 24 * 60,
                       [](int i) { return i < 20 * 24 * 60 ? 1000 + i : 5 + (i - 20 * 24 * 60); });
  // The month has 43,200 samples. The 43,198 minutes after the oldest are cut into 499 stretches
  // of about 87 minutes each, which the bounds below build on.
  auto out = Downsample(month, 500);
  EXPECT_LE(out.size(), 500u);
  EXPECT_GE(out.size(), 490u);  // evenly spread samples fill nearly every stretch
  ExpectFaithful(month, out);
  // The crash shows: some kept point lies on each side of it, close to it.
  const core::TimePoint crash = kStart + 20 * 24h;
  auto after = std::find_if(out.begin(), out.end(), [&](auto& p) { return p.At >= crash; });
  ASSERT_NE(after, out.begin());
  // Neighbouring points are the ends of neighbouring stretches, about 87 minutes apart. The one
  // before the crash is thus worth over 29,000 credits, and the one after it has climbed less than
  // 100 from 5.
  EXPECT_LT(after->At - std::prev(after)->At, 2h);
  EXPECT_GT(std::prev(after)->Credits, 20000);
  EXPECT_LT(after->Credits, 2000);
}

TEST(DownsampleTest, SparseStretchesKeepTheirFewSamples) {
  // A burst of samples at the end must not crowd out the lone early ones.
  std::vector<CreditSample> in = {{kStart, 1}, {kStart + 6h, 2}};
  // From the sample at 6h to the end is 23,599 seconds, so a stretch lasts about 47 seconds. The
  // burst fills only some 43 of the 499 stretches, and the 6h sample has the first one to itself.
  for (int i = 0; i < 2000; ++i) in.push_back({kStart + 12h + i * 1s, 10 + i});
  auto out = Downsample(in, 500);
  EXPECT_LE(out.size(), 500u);
  ExpectFaithful(in, out);
  EXPECT_EQ(out[0], in[0]);
  EXPECT_EQ(out[1], in[1]);
}

// The trade and credit reads against rows the test writes itself.
class StoreTest : public ::testing::Test {
 protected:
  // The database is opened by its member initializer, before SetUp runs; a failed migration stops
  // the test here, before a null pointer is used.
  void SetUp() override { ASSERT_TRUE(db_); }

  // The total is always units * price, so expected sums can be worked out from the arguments. A
  // failed insert marks the test as failed but returns only from this helper.
  void Trade(const char* when, const char* ship, const char* type, int64_t units, int64_t price,
             const char* good = "IRON_ORE") {
    // Stamped the way SQLite's datetime('now') stamps them.
    auto stamp = core::FormatUTCDateTime(At(when), ' ');
    ASSERT_TRUE(db_->Exec({},
                          "INSERT INTO trade_history (ship_symbol, waypoint_symbol, trade_symbol, "
                          "type, units, price_per_unit, total_price, transacted_at) VALUES "
                          "(?, 'X1-A-1', ?, ?, ?, ?, ?, ?)",
                          {ship, good, type, units, price, units * price, stamp}));
  }

  // Order matters: db_ is initialized from clock_ and dir_, so both must be declared before it.
  // Destruction runs backwards and closes the database before its directory goes.
  core::ManualClock clock_{At("2026-03-02T12:00:00Z")};
  db::testing::TempDir dir_;
  std::unique_ptr<db::Database> db_ = db::testing::MigratedDB(dir_, clock_);
};

TEST_F(StoreTest, ShipTotalsAndHourlyTotalsCountOnlyTheirWindow) {
  Trade("2026-03-01T11:59:59Z", "S-1", "SELL", 100, 100);  // a second too old
  Trade("2026-03-01T12:00:00Z", "S-1", "PURCHASE", 10, 50);
  Trade("2026-03-01T12:30:00Z", "S-1", "SELL", 10, 80);
  Trade("2026-03-01T12:45:00Z", "S-2", "PURCHASE", 20, 30);
  Trade("2026-03-02T09:15:00Z", "S-2", "SELL", 5, 70);
  Trade("2026-03-02T09:20:00Z", "S-3", "SELL", 1, 7);

  // The empty braces make a stop token without a source, so the read cannot be cancelled.
  auto ships = ListShipTradeTotals(*db_, {}, At("2026-03-01T12:00:00Z"));
  ASSERT_TRUE(ships) << ships.error().Message();
  ASSERT_EQ(ships->size(), 3u);
  // Rows are picked by position, which relies on the query's order by ship symbol.
  const auto& s1 = (*ships)[0];
  EXPECT_EQ(s1.Ship, "S-1");
  EXPECT_EQ(s1.Bought, 500);
  EXPECT_EQ(s1.Sold, 800);
  EXPECT_EQ(s1.Profit(), 300);
  EXPECT_EQ(s1.Trades, 2);
  const auto& s2 = (*ships)[1];
  EXPECT_EQ(s2.Ship, "S-2");
  EXPECT_EQ(s2.Bought, 600);
  EXPECT_EQ(s2.Sold, 350);
  EXPECT_EQ(s2.Profit(), -250);
  EXPECT_EQ((*ships)[2].Ship, "S-3");
  EXPECT_EQ((*ships)[2].Trades, 1);

  auto hours = ListHourlyTrades(*db_, {}, At("2026-03-01T12:00:00Z"));
  ASSERT_TRUE(hours) << hours.error().Message();
  // The window covers most of a day, but an hour without trades forms no group and so has no row.
  ASSERT_EQ(hours->size(), 2u);
  EXPECT_EQ((*hours)[0].Hour, At("2026-03-01T12:00:00Z"));
  // Both ships count towards the hour: 10 * 50 + 20 * 30 = 1100.
  EXPECT_EQ((*hours)[0].Purchases, 1100);
  EXPECT_EQ((*hours)[0].Sales, 800);
  EXPECT_EQ((*hours)[0].Profit(), -300);
  EXPECT_EQ((*hours)[0].Trades, 3);
  EXPECT_EQ((*hours)[1].Hour, At("2026-03-02T09:00:00Z"));
  EXPECT_EQ((*hours)[1].Sales, 357);
  EXPECT_EQ((*hours)[1].Trades, 2);
}

TEST_F(StoreTest, LatestTradesComeNewestFirstUpToTheLimit) {
  Trade("2026-03-02T09:00:00Z", "S-1", "PURCHASE", 10, 50, "COPPER");
  Trade("2026-03-02T09:05:00Z", "S-2", "SELL", 3, 90, "GOLD");
  Trade("2026-03-02T09:05:00Z", "S-1", "SELL", 10, 70, "COPPER");  // same second, written later
  auto two = ListLatestTrades(*db_, {}, 2);
  ASSERT_TRUE(two) << two.error().Message();
  ASSERT_EQ(two->size(), 2u);
  const TradeRecord& newest = (*two)[0];
  EXPECT_EQ(newest.At, At("2026-03-02T09:05:00Z"));
  EXPECT_EQ(newest.Ship, "S-1");
  EXPECT_EQ(newest.Waypoint, "X1-A-1");
  EXPECT_EQ(newest.Good, "COPPER");
  EXPECT_EQ(newest.Type, "SELL");
  EXPECT_EQ(newest.Units, 10);
  EXPECT_EQ(newest.PricePerUnit, 70);
  EXPECT_EQ(newest.Total, 700);
  // GOLD shares its second with the newest trade but has the lower id, so it comes second, and the
  // limit cuts off the 09:00 purchase.
  EXPECT_EQ((*two)[1].Good, "GOLD");
  EXPECT_EQ(ListLatestTrades(*db_, {}, 50)->size(), 3u);
}

TEST_F(StoreTest, CreditSamplesFromAPointOnAndTheOneBefore) {
  // With no sample stored, the error must still be recognizable as kErrNoRows through the
  // wrapping.
  EXPECT_TRUE(core::Is(LastCreditSampleBefore(*db_, {}, kStart).error(), db::kErrNoRows));
  for (auto [when, credits] : {std::pair{"2026-03-01T09:00:00Z", 10},
                               {"2026-03-01T10:00:00Z", 20},
                               {"2026-03-01T11:00:00Z", 30}}) {
    // The time is bound as a TimePoint, not as text formatted here as in Trade, so the reads are
    // also checked against the form the database layer gives it.
    ASSERT_TRUE(db_->Exec({}, "INSERT INTO credit_samples (minute, credits) VALUES (?, ?)",
                          {At(when), credits}));
  }
  auto from_ten = ListCreditSamples(*db_, {}, At("2026-03-01T10:00:00Z"));
  ASSERT_TRUE(from_ten) << from_ten.error().Message();
  EXPECT_EQ(*from_ten, (std::vector<CreditSample>{{At("2026-03-01T10:00:00Z"), 20},
                                                  {At("2026-03-01T11:00:00Z"), 30}}));
  // The same time as in the read above: the 10:00 sample belongs to that read, and this one must
  // step back to 09:00.
  auto before = LastCreditSampleBefore(*db_, {}, At("2026-03-01T10:00:00Z"));
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_EQ(*before, (CreditSample{At("2026-03-01T09:00:00Z"), 10}));
}

}  // namespace
}  // namespace history
