// What the dashboard's history routes serve: the credits series with hourly trade
// totals ("/api/history") and the trade ledger ("/api/trades"). Their providers read
// the stored history on the request's worker; the answers' JSON shapes are described
// at HistoryJSON and LedgerJSON.
//
// Thread-safe as the database handle and clock the providers read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"
#include "history/store.h"

namespace server {

inline constexpr int kDefaultHistoryHours = 24;
inline constexpr int kMaxHistoryHours = 720;
inline constexpr size_t kMaxHistoryPoints = 500;
inline constexpr int kDefaultTradeLimit = 50;
inline constexpr int kMaxTradeLimit = 500;
// The period the ledger's per-ship totals cover.
inline constexpr core::Duration kShipTotalsWindow = std::chrono::hours(24);

struct CreditHistory {
  int Hours = kDefaultHistoryHours;
  core::TimePoint From;                        // the window's start
  core::TimePoint To;                          // when it was read
  std::vector<history::CreditSample> Credits;  // oldest first, at most kMaxHistoryPoints
  std::vector<history::HourlyTrades> Hourly;   // oldest first, hours with trades only
};

struct TradeLedger {
  std::vector<history::TradeRecord> Trades;  // newest first
  core::TimePoint TotalsSince;
  std::vector<history::ShipTradeTotals> Ships;  // by ship symbol
};

// `hours` and `limit` are already checked against their ranges.
using HistoryProvider = std::function<core::Result<CreditHistory>(std::stop_token, int hours)>;
using TradesProvider = std::function<core::Result<TradeLedger>(std::stop_token, int limit)>;

// The last `hours` of the stored credits, downsampled to kMaxHistoryPoints, and the
// hourly trade totals over the same window. The newest sample from before the window,
// when there is one, opens the series at the window's start: it is the value the
// credits held then. `db` and `clock` must outlive the provider.
HistoryProvider CreditHistoryProvider(db::DBTX& db, core::Clock& clock);

// The latest `limit` trades and every ship's totals over the last kShipTotalsWindow.
// `db` and `clock` must outlive the provider.
TradesProvider TradeLedgerProvider(db::DBTX& db, core::Clock& clock);

// Reads the whole-number query parameter `name`: `fallback` when absent, else its
// value when it lies in [min, max]. Text that is no whole number (empty, signs,
// spaces, trailing characters) or a number out of range fails with a plain reason.
core::Result<int> QueryInt(std::string_view name, std::optional<std::string_view> text,
                           int fallback, int min, int max);

// "/api/history":
//   {"hours": 24,                              the window asked for
//    "from": "2026-03-01T10:00:00Z",           its start (RFC 3339, UTC)
//    "to": "2026-03-02T10:00:00Z",             when it was read
//    "credits": [{"time": "...", "credits": 175000}, ...],
//        oldest first, at most 500; the newest stored sample always last
//    "hourly": [{"hour": "2026-03-01T10:00:00Z", "purchases": 1200, "sales": 2000,
//                "profit": 800, "trades": 4}, ...]}
//        per hour with trades, oldest first; profit = sales - purchases
std::string HistoryJSON(const CreditHistory& history);

// "/api/trades":
//   {"trades": [{"time": "...", "ship": "HALCYRA-1", "waypoint": "X1-A-1",
//                "good": "IRON_ORE", "type": "PURCHASE" | "SELL", "units": 10,
//                "pricePerUnit": 12, "total": 120}, ...],      newest first
//    "totalsSince": "...",                     the start of the totals' 24 hours
//    "shipTotals": [{"ship": "HALCYRA-1", "bought": 1200, "sold": 2000,
//                    "profit": 800, "trades": 4}, ...]}       by ship symbol
std::string LedgerJSON(const TradeLedger& ledger);

}  // namespace server
