/*
 * Turns market answers into price records, writes them through the queued writer and reads them
 * back. A scan passes from MarketPricesFrom to UpsertMarketPrices, which handles the prices one by
 * one: current row first, history row second. The list reads share FromRows, which adds the
 * operation's name to an error and converts the rows. One clock both stamps the written rows and
 * sets the cut-off in CountRecentlyScanned, so the two agree on what "now" means.
 */
#include "market/store.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace market {
namespace {

// Consumes the row: its strings are moved out. A NULL activity becomes empty text, the reverse of
// what UpsertMarketPrices does on writing, so a price without activity reads back as it went in.
MarketPrice FromRow(db::MarketPrice&& row) {
  MarketPrice p;
  p.WaypointSymbol = std::move(row.WaypointSymbol);
  p.TradeSymbol = std::move(row.TradeSymbol);
  p.Type = std::move(row.Type);
  p.PurchasePrice = static_cast<int>(row.PurchasePrice);
  p.SellPrice = static_cast<int>(row.SellPrice);
  p.Supply = std::move(row.Supply);
  p.Activity = row.Activity.value_or("");
  p.TradeVolume = static_cast<int>(row.TradeVolume);
  p.ScannedAt = row.ScannedAt;
  return p;
}

// Takes the result by value so that the rows can be emptied into the output without copying their
// strings. An error returns before any row is touched, with the context in front of its message;
// no rows at all is a success with an empty list.
core::Result<std::vector<MarketPrice>> FromRows(core::Result<std::vector<db::MarketPrice>> rows,
                                                const std::string& context) {
  if (!rows) return core::Fail(core::Wrap(rows.error(), context));
  std::vector<MarketPrice> out;
  out.reserve(rows->size());
  for (db::MarketPrice& row : *rows) out.push_back(FromRow(std::move(row)));
  return out;
}

}  // namespace

std::vector<MarketPrice> MarketPricesFrom(const std::string& waypoint_symbol,
                                          const api::Market& market) {
  std::vector<MarketPrice> out;
  // An absent list must be caught before it is dereferenced below.
  if (!market.TradeGoods) return out;
  out.reserve(market.TradeGoods->size());
  for (const api::MarketTradeGood& g : *market.TradeGoods) {
    MarketPrice p;
    p.WaypointSymbol = waypoint_symbol;
    p.TradeSymbol = g.Symbol;
    p.Type = g.Type;
    p.PurchasePrice = g.PurchasePrice;
    p.SellPrice = g.SellPrice;
    p.Supply = g.Supply;
    p.Activity = g.Activity.value_or("");
    p.TradeVolume = g.TradeVolume;
    out.push_back(std::move(p));
  }
  return out;
}

// The writer and the clock are held by reference, and queued operations keep a pointer to the
// clock, so both must outlive the store's last queued write.
MarketStore::MarketStore(db::DBTX& read_db, db::DBWriter& writer, core::Clock& clock)
    : read_(read_db), writer_(writer), clock_(clock) {}

core::Result<void> MarketStore::UpsertMarketPrices(std::stop_token stop,
                                                   const std::vector<MarketPrice>& prices) {
  // The operation owns its copy: if this caller stops waiting, the queued operation
  // still runs later (the store lives as long as the writer).
  return writer_.Exec(
      std::move(stop),
      [prices, clock = &clock_](std::stop_token wstop,
                                db::Database& database) -> core::Result<void> {
        db::Queries q(database);
        // The clock is read once per price, so the rows of one scan can carry slightly different
        // times. An empty list writes nothing and succeeds.
        for (const MarketPrice& p : prices) {
          // Stored in UTC, so that scan times compare correctly as text.
          db::UpsertMarketPriceParams row{
              p.WaypointSymbol,
              p.TradeSymbol,
              p.Type,
              p.PurchasePrice,
              p.SellPrice,
              p.Supply,
              p.Activity.empty() ? std::nullopt : std::optional<std::string>(p.Activity),
              p.TradeVolume,
              clock->Now()};
          if (auto r = q.UpsertMarketPrice(wstop, row); !r) {
            return core::Fail(core::Wrap(r.error(), fmt::format("upsert market price {}@{}",
                                                                p.TradeSymbol, p.WaypointSymbol)));
          }
          // The history row carries neither type, activity nor scan time. It is written after the
          // current row, so when this insert fails the current price has already been replaced.
          db::InsertPriceHistoryParams history{p.WaypointSymbol, p.TradeSymbol, p.PurchasePrice,
                                               p.SellPrice,      p.Supply,      p.TradeVolume};
          if (auto r = q.InsertPriceHistory(wstop, history); !r) {
            return core::Fail(core::Wrap(r.error(), fmt::format("insert price history {}@{}",
                                                                p.TradeSymbol, p.WaypointSymbol)));
          }
        }
        return core::Ok();
      });
}

core::Result<std::vector<MarketPrice>> MarketStore::GetPricesAtWaypoint(
    std::stop_token stop, const std::string& waypoint_symbol) {
  return FromRows(read_.GetMarketPricesAtWaypoint(std::move(stop), waypoint_symbol),
                  fmt::format("get prices at waypoint {}", waypoint_symbol));
}

core::Result<std::vector<MarketPrice>> MarketStore::GetAllExportPrices(std::stop_token stop) {
  return FromRows(read_.GetExportPrices(std::move(stop)), "get all export prices");
}

core::Result<std::vector<MarketPrice>> MarketStore::GetAllImportPrices(std::stop_token stop) {
  return FromRows(read_.GetImportPrices(std::move(stop)), "get all import prices");
}

core::Result<MarketPrice> MarketStore::GetBestBuyPrice(std::stop_token stop,
                                                       const std::string& trade_symbol) {
  // Reads the export rows of all goods and picks in memory, so the cost grows with the whole list
  // and not with the good asked for.
  auto rows = read_.GetExportPrices(std::move(stop));
  if (!rows) return core::Fail(core::Wrap(rows.error(), "get export prices"));
  db::MarketPrice* best = nullptr;
  for (db::MarketPrice& row : *rows) {
    if (row.TradeSymbol != trade_symbol) continue;
    // Strictly lower only: on equal prices the first row stays.
    if (best == nullptr || row.PurchasePrice < best->PurchasePrice) best = &row;
  }
  if (best == nullptr)
    return core::Fail(fmt::format("no export prices found for {}", trade_symbol));
  // The pointer leads into the local list, which is not changed after the search, so the winning
  // row can be moved out.
  return FromRow(std::move(*best));
}

// At 12:00:16 a window of 10 s gives a cut-off of 12:00:06. There is no upper bound: rows stamped
// later than now are counted too.
core::Result<int> MarketStore::CountRecentlyScanned(std::stop_token stop, core::Duration window) {
  // The cut-off is bound in the same UTC text form as the stored scan times, so the
  // database's text comparison orders them as times.
  auto count = read_.CountScannedWaypoints(std::move(stop), clock_.Now() - window);
  if (!count) return core::Fail(core::Wrap(count.error(), "count scanned waypoints"));
  return static_cast<int>(*count);
}

}  // namespace market
