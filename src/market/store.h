// MarketStore: the latest price of every good at every market a ship has scanned, and
// the append-only history of every scan. Prices are never aged out: a row stays in use
// until a later scan of the same good at the same market replaces it.
//
// Safe from any thread: reads go to the database on the caller's thread, the one write
// (UpsertMarketPrices) runs on the write queue, so two scans never interleave.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "api/models.h"
#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"
#include "db/queries.h"
#include "db/writer.h"

namespace market {

struct MarketPrice {
  std::string WaypointSymbol;
  std::string TradeSymbol;  // e.g. "IRON_ORE"
  std::string Type;         // "EXPORT", "IMPORT", or whatever else the game reported
  int PurchasePrice = 0;    // per unit, paid by a buyer
  int SellPrice = 0;        // per unit, paid to a seller
  std::string Supply;
  std::string Activity;  // empty when the game gave none
  int TradeVolume = 0;   // the most units of one transaction
  core::TimePoint ScannedAt{};

  friend bool operator==(const MarketPrice&, const MarketPrice&) = default;
};

// One price per trade good of a market answer, at `waypoint_symbol` (the scanning
// ship's waypoint). A market seen without a ship present has no trade goods and gives
// none. ScannedAt is left unset: the store stamps rows when it writes them.
std::vector<MarketPrice> MarketPricesFrom(const std::string& waypoint_symbol,
                                          const api::Market& market);

// The cheapest source of a good, as the contract manager asks for it.
class MarketPricer {
 public:
  virtual ~MarketPricer() = default;
  virtual core::Result<MarketPrice> GetBestBuyPrice(std::stop_token stop,
                                                    const std::string& trade_symbol) = 0;
};

// The two price lists route scoring pairs up.
class PriceLists {
 public:
  virtual ~PriceLists() = default;
  virtual core::Result<std::vector<MarketPrice>> GetAllExportPrices(std::stop_token stop) = 0;
  virtual core::Result<std::vector<MarketPrice>> GetAllImportPrices(std::stop_token stop) = 0;
};

class MarketStore final : public MarketPricer, public PriceLists {
 public:
  // `read_db` serves the reads, `writer` the scans; `clock` stamps each scanned row.
  MarketStore(db::DBTX& read_db, db::DBWriter& writer, core::Clock& clock);
  MarketStore(const MarketStore&) = delete;
  MarketStore& operator=(const MarketStore&) = delete;

  // Stores one scan in one queued operation and waits for it: each price replaces the
  // current row of its good at its market, stamped with the time it is written (UTC),
  // and is appended to the history. The first failure ends the operation; the rows
  // written before it stay.
  core::Result<void> UpsertMarketPrices(std::stop_token stop,
                                        const std::vector<MarketPrice>& prices);

  // The list reads return rows in the database's order, unsorted.
  core::Result<std::vector<MarketPrice>> GetPricesAtWaypoint(std::stop_token stop,
                                                             const std::string& waypoint_symbol);
  core::Result<std::vector<MarketPrice>> GetAllExportPrices(std::stop_token stop) override;
  core::Result<std::vector<MarketPrice>> GetAllImportPrices(std::stop_token stop) override;

  // The export row of the good with the lowest purchase price; on equal prices the one
  // the database lists first. "no export prices found for <good>" when none exports it.
  core::Result<MarketPrice> GetBestBuyPrice(std::stop_token stop,
                                            const std::string& trade_symbol) override;

  // The number of distinct markets, in any system, with a price scanned strictly within
  // `window` of now.
  core::Result<int> CountRecentlyScanned(std::stop_token stop, core::Duration window);

 private:
  // Constant after construction.
  db::Queries read_;
  db::DBWriter& writer_;
  core::Clock& clock_;
};

}  // namespace market
