/*
 * Reads credit samples and trades through SQL text constants and turns each row into a struct, and
 * separately thins a long series in memory. The reads share one pattern: a callback appends the
 * rows to a vector or fills one struct, a stored time that does not parse is passed on as an
 * error, and a failure is wrapped with the name of the read. Time bounds go through SinceText
 * because the SQL compares times as text. Downsample touches no database; it relies on samples
 * coming oldest first, the order ListCreditSamples gives.
 */
#include "history/store.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <utility>

#include "core/time_text.h"

namespace history {

namespace {

// This bound is inclusive and the one below is strict, so for the same time the two queries never
// return the same sample.
constexpr const char* kListCreditSamples =
    "SELECT minute, credits FROM credit_samples WHERE minute >= ? ORDER BY minute";
constexpr const char* kLastCreditSampleBefore =
    "SELECT minute, credits FROM credit_samples WHERE minute < ? ORDER BY minute DESC LIMIT 1";

// Trade times are stamped by SQLite ("2025-01-31 09:05:00"); the first thirteen
// characters name the hour in that form and in the long form alike.
constexpr const char* kListHourlyTrades =
    "SELECT substr(transacted_at, 1, 13) AS hour, "
    "SUM(CASE WHEN type = 'PURCHASE' THEN total_price ELSE 0 END), "
    "SUM(CASE WHEN type = 'SELL' THEN total_price ELSE 0 END), COUNT(*) "
    "FROM trade_history WHERE transacted_at >= ? GROUP BY hour ORDER BY hour";

// Stamps made by SQLite have whole seconds, so trades can tie on time; the higher id then counts
// as the newer one.
constexpr const char* kListLatestTrades =
    "SELECT transacted_at, ship_symbol, waypoint_symbol, trade_symbol, type, units, "
    "price_per_unit, total_price FROM trade_history ORDER BY transacted_at DESC, id DESC "
    "LIMIT ?";

// Each type is summed in its own column, while COUNT(*) takes all of the ship's rows in the
// window. A ship without a trade in the window has no row at all.
constexpr const char* kListShipTradeTotals =
    "SELECT ship_symbol, SUM(CASE WHEN type = 'PURCHASE' THEN total_price ELSE 0 END), "
    "SUM(CASE WHEN type = 'SELL' THEN total_price ELSE 0 END), COUNT(*) "
    "FROM trade_history WHERE transacted_at >= ? GROUP BY ship_symbol ORDER BY ship_symbol";

// A lower bound on stored times, to the second, in the form SQLite stamps them. Both
// that form and the long form compare correctly against it as text.
std::string SinceText(core::TimePoint since) {
  // Dropping the fraction moves the bound down: 09:05:00.7 becomes 09:05:00, so a row stamped in
  // that same second still passes a >= test.
  return core::FormatUTCDateTime(std::chrono::floor<std::chrono::seconds>(since), ' ');
}

}  // namespace

core::Result<std::vector<CreditSample>> ListCreditSamples(db::DBTX& db, std::stop_token stop,
                                                          core::TimePoint since) {
  std::vector<CreditSample> out;
  auto r = db.Query(std::move(stop), kListCreditSamples, {SinceText(since)},
                    [&](const db::Row& row) -> core::Result<void> {
                      auto at = row.Time(0);
                      if (!at) return core::Fail(at.error());
                      out.push_back(CreditSample{*at, row.Int(1)});
                      return core::Ok();
                    });
  if (!r) return core::Fail(core::Wrap(r.error(), "list credit samples"));
  return out;
}

core::Result<CreditSample> LastCreditSampleBefore(db::DBTX& db, std::stop_token stop,
                                                  core::TimePoint before) {
  CreditSample out;
  auto r = db.QueryRow(std::move(stop), kLastCreditSampleBefore, {SinceText(before)},
                       [&](const db::Row& row) -> core::Result<void> {
                         auto at = row.Time(0);
                         if (!at) return core::Fail(at.error());
                         out = CreditSample{*at, row.Int(1)};
                         return core::Ok();
                       });
  // The wrapped error still matches db::kErrNoRows under core::Is, which is how callers tell an
  // empty past from a failed read.
  if (!r) return core::Fail(core::Wrap(r.error(), "last credit sample"));
  return out;
}

// Example: eleven samples at minutes 0 to 10 with max_points 3 give two buckets over minutes 1 to
// 10. Minute 5 lands at 4/9*2 = 0.89, bucket 0, and minute 6 at 1.11, bucket 1, so minutes 0, 5
// and 10 are kept.
std::vector<CreditSample> Downsample(std::vector<CreditSample> samples, size_t max_points) {
  if (samples.size() <= max_points) return samples;
  // A single point goes to the newest sample. Past this check there are at least three samples and
  // one bucket, so samples[1] exists and max_points - 1 cannot wrap around.
  if (max_points < 2)
    return max_points == 0 ? std::vector<CreditSample>{} : std::vector{samples.back()};
  // The oldest sample stands alone, so the line starts where the series starts; the
  // rest share the other points.
  std::vector<CreditSample> out{samples.front()};
  out.reserve(max_points);
  const size_t buckets = max_points - 1;
  const core::TimePoint first = samples[1].At;
  const double span = std::chrono::duration<double>(samples.back().At - first).count();
  size_t current = 0;
  bool open = false;
  for (size_t i = 1; i < samples.size(); ++i) {
    const CreditSample& s = samples[i];
    size_t bucket = 0;
    // When the samples after the oldest all share one time the span is zero; they stay in bucket 0
    // instead of dividing by zero.
    if (span > 0) {
      const double offset = std::chrono::duration<double>(s.At - first).count();
      // The newest sample has offset / span equal to 1, which would open a bucket past the last
      // one and could exceed max_points; min folds it into the last bucket.
      bucket = std::min(buckets - 1, static_cast<size_t>(offset / span * buckets));
    }
    // Samples come oldest first, so a new bucket starts a new point and a sample in
    // the same bucket replaces the point: each bucket ends with its last sample.
    if (open && bucket == current) {
      out.back() = s;
    } else {
      out.push_back(s);
      current = bucket;
      open = true;
    }
  }
  return out;
}

core::Result<std::vector<HourlyTrades>> ListHourlyTrades(db::DBTX& db, std::stop_token stop,
                                                         core::TimePoint since) {
  std::vector<HourlyTrades> out;
  auto r = db.Query(std::move(stop), kListHourlyTrades, {SinceText(since)},
                    [&](const db::Row& row) -> core::Result<void> {
                      const std::string hour = row.Text(0);
                      // The group key stops at the hour, as in "2025-01-31 09"; adding the minutes
                      // makes it a time that can be parsed.
                      auto at = db::ParseStoredTime(hour + ":00");
                      if (!at) return core::Fail(core::Errorf("trade hour {:?} is no time", hour));
                      out.push_back(HourlyTrades{*at, row.Int(1), row.Int(2), row.Int(3)});
                      return core::Ok();
                    });
  if (!r) return core::Fail(core::Wrap(r.error(), "list hourly trades"));
  return out;
}

core::Result<std::vector<TradeRecord>> ListLatestTrades(db::DBTX& db, std::stop_token stop,
                                                        int limit) {
  std::vector<TradeRecord> out;
  // SQLite takes a negative LIMIT as no limit, so a negative argument reads the whole table.
  auto r = db.Query(std::move(stop), kListLatestTrades, {limit},
                    [&](const db::Row& row) -> core::Result<void> {
                      auto at = row.Time(0);
                      if (!at) return core::Fail(at.error());
                      out.push_back(TradeRecord{*at, row.Text(1), row.Text(2), row.Text(3),
                                                row.Text(4), row.Int(5), row.Int(6), row.Int(7)});
                      return core::Ok();
                    });
  if (!r) return core::Fail(core::Wrap(r.error(), "list latest trades"));
  return out;
}

core::Result<std::vector<ShipTradeTotals>> ListShipTradeTotals(db::DBTX& db, std::stop_token stop,
                                                               core::TimePoint since) {
  std::vector<ShipTradeTotals> out;
  auto r =
      db.Query(std::move(stop), kListShipTradeTotals, {SinceText(since)},
               [&](const db::Row& row) -> core::Result<void> {
                 out.push_back(ShipTradeTotals{row.Text(0), row.Int(1), row.Int(2), row.Int(3)});
                 return core::Ok();
               });
  if (!r) return core::Fail(core::Wrap(r.error(), "list ship trade totals"));
  return out;
}

}  // namespace history
