// Reads of the stored history for the dashboard: the credit samples the
// CreditsRecorder writes and the trade records the ship runners write, with the
// downsampling that keeps a long series small enough to draw.
//
// Stateless; as thread-safe as the DBTX the reads run over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"

namespace history {

struct CreditSample {
  core::TimePoint At;  // the start of the sample's minute
  int64_t Credits = 0;

  bool operator==(const CreditSample&) const = default;
};

// Trade totals of one hour. Profit is what sales brought in minus what purchases cost.
struct HourlyTrades {
  core::TimePoint Hour;  // the start of the hour (UTC)
  int64_t Purchases = 0;
  int64_t Sales = 0;
  int64_t Trades = 0;
  int64_t Profit() const { return Sales - Purchases; }
};

struct TradeRecord {
  core::TimePoint At;
  std::string Ship;
  std::string Waypoint;
  std::string Good;
  std::string Type;  // "PURCHASE" or "SELL"
  int64_t Units = 0;
  int64_t PricePerUnit = 0;
  int64_t Total = 0;
};

// One ship's trading over a period. Profit as for HourlyTrades.
struct ShipTradeTotals {
  std::string Ship;
  int64_t Bought = 0;
  int64_t Sold = 0;
  int64_t Trades = 0;
  int64_t Profit() const { return Sold - Bought; }
};

// The credit samples from `since` on, oldest first.
core::Result<std::vector<CreditSample>> ListCreditSamples(db::DBTX& db, std::stop_token stop,
                                                          core::TimePoint since);

// The newest credit sample from before `before`; kErrNoRows when there is none.
core::Result<CreditSample> LastCreditSampleBefore(db::DBTX& db, std::stop_token stop,
                                                  core::TimePoint before);

// At most `max_points` samples that keep the series' shape: the oldest sample is kept,
// the span of the others is cut into `max_points - 1` equal stretches of time, and
// each stretch that holds samples keeps its last one, so the newest sample is always
// kept too. A series no longer than `max_points` comes back unchanged.
std::vector<CreditSample> Downsample(std::vector<CreditSample> samples, size_t max_points);

// Purchases, sales and trade counts per hour from `since` on, oldest hour first; hours
// without trades are left out.
core::Result<std::vector<HourlyTrades>> ListHourlyTrades(db::DBTX& db, std::stop_token stop,
                                                         core::TimePoint since);

// The latest `limit` trades, newest first.
core::Result<std::vector<TradeRecord>> ListLatestTrades(db::DBTX& db, std::stop_token stop,
                                                        int limit);

// Every ship's totals over the trades from `since` on, by ship symbol.
core::Result<std::vector<ShipTradeTotals>> ListShipTradeTotals(db::DBTX& db, std::stop_token stop,
                                                               core::TimePoint since);

}  // namespace history
