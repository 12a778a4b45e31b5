// Queries: the named statements of the system, each a fixed SQL text with positional
// parameters, a typed parameter record and a typed result. A Queries runs over any
// DBTX: the database handle, a transaction, or the handle a write operation is given.
// Compiled statements are kept by the connection and reused.
//
// A Queries holds no state of its own; it is as thread-safe as the DBTX it runs over.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "db/database.h"

namespace db {

// Row records.

struct Ship {
  std::string Symbol;
  std::string Role;
  std::string Status;
  std::string WaypointSymbol;
  int64_t FuelCurrent = 0;
  int64_t FuelCapacity = 0;
  int64_t CargoUsed = 0;
  int64_t CargoCapacity = 0;
  std::optional<core::TimePoint> ArrivalTime;
  std::optional<core::TimePoint> CooldownExpiry;
  int64_t Paused = 0;
  std::optional<std::string> PauseReason;
  core::TimePoint UpdatedAt;
};

struct Waypoint {
  std::string Symbol;
  std::string SystemSymbol;
  std::string Type;
  int64_t X = 0;
  int64_t Y = 0;
  std::string Traits;  // JSON list of trait symbols
  int64_t HasMarketplace = 0;
  int64_t HasFuelStation = 0;
  std::string ResetID;
  core::TimePoint UpdatedAt;
};

struct MarketPrice {
  std::string WaypointSymbol;
  std::string TradeSymbol;
  std::string Type;
  int64_t PurchasePrice = 0;
  int64_t SellPrice = 0;
  std::string Supply;
  std::optional<std::string> Activity;
  int64_t TradeVolume = 0;
  core::TimePoint ScannedAt;
};

struct Survey {
  std::string Signature;
  std::string WaypointSymbol;
  std::string Deposits;  // JSON list
  std::string Size;
  core::TimePoint ExpiresAt;
  int64_t Used = 0;
};

struct GetAllQValuesRow {
  std::string StateKey;
  std::string RouteKey;
  double QValue = 0;
};

// What the market model learned about one good at one market; a figure never observed
// is empty (NULL).
struct MarketModelRow {
  std::string WaypointSymbol;
  std::string TradeSymbol;
  int64_t TradeVolume = 0;
  std::optional<double> BuyImpact;
  std::optional<double> SellImpact;
  std::optional<double> RecoveryPerHour;
  int64_t ImpactSamples = 0;
  int64_t RecoverySamples = 0;
};

// Parameter records, bound in field order.

struct UpsertShipParams {
  std::string Symbol;
  std::string Role;
  std::string Status;
  std::string WaypointSymbol;
  int64_t FuelCurrent = 0;
  int64_t FuelCapacity = 0;
  int64_t CargoUsed = 0;
  int64_t CargoCapacity = 0;
  std::optional<core::TimePoint> ArrivalTime;
  std::optional<core::TimePoint> CooldownExpiry;
  int64_t Paused = 0;
  std::optional<std::string> PauseReason;
};

struct UpsertWaypointParams {
  std::string Symbol;
  std::string SystemSymbol;
  std::string Type;
  int64_t X = 0;
  int64_t Y = 0;
  std::string Traits;
  int64_t HasMarketplace = 0;
  int64_t HasFuelStation = 0;
  std::string ResetID;
};

// A price is written with exactly the columns it is read with.
using UpsertMarketPriceParams = MarketPrice;

struct InsertPriceHistoryParams {
  std::string WaypointSymbol;
  std::string TradeSymbol;
  int64_t PurchasePrice = 0;
  int64_t SellPrice = 0;
  std::string Supply;
  int64_t TradeVolume = 0;
};

struct UpsertSurveyParams {
  std::string Signature;
  std::string WaypointSymbol;
  std::string Deposits;
  std::string Size;
  core::TimePoint ExpiresAt;
};

struct InsertTradeRecordParams {
  std::string ShipSymbol;
  std::string WaypointSymbol;
  std::string TradeSymbol;
  std::string Type;
  int64_t Units = 0;
  int64_t PricePerUnit = 0;
  int64_t TotalPrice = 0;
};

struct InsertRescueRequestParams {
  std::string ShipSymbol;
  std::string StrandedAt;  // the waypoint where the ship is stranded
};

struct UpsertQValueParams {
  std::string StateKey;
  std::string RouteKey;
  double QValue = 0;
};

// A market model row is written with exactly the columns it is read with.
using UpsertMarketModelParams = MarketModelRow;

struct InsertRLEpisodeParams {
  std::string ShipSymbol;
  std::string StateKey;
  std::string RouteKey;
  int64_t BuyCost = 0;
  int64_t SellRevenue = 0;
  double Reward = 0;
  double Epsilon = 0;
  int64_t WasExploit = 0;
  std::string ResetDate;
};

// One-row queries fail with kErrNoRows when nothing matches. Row queries return their
// rows in the statement's order (an empty list for none); a row that cannot be read
// discards the list and returns the error. The "INSERT OR REPLACE" statements replace
// the whole row, so columns they do not name return to their defaults.
class Queries {
 public:
  explicit Queries(DBTX& db) : db_(db) {}

  // Compiles every statement of the set, so a mismatch with the schema shows at once.
  core::Result<void> PrepareAll(std::stop_token stop);

  // agent_tokens: the system keeps the single row 1.
  core::Result<std::string> GetLatestAgentToken(std::stop_token stop);
  core::Result<void> UpsertAgentToken(std::stop_token stop, const std::string& token);

  // ships
  core::Result<std::vector<Ship>> ListShips(std::stop_token stop);
  core::Result<void> UpsertShip(std::stop_token stop, const UpsertShipParams& p);

  // sync_log
  core::Result<void> InsertSyncLog(std::stop_token stop, int64_t ship_count);

  // waypoints
  core::Result<Waypoint> GetWaypoint(std::stop_token stop, const std::string& symbol);
  core::Result<std::vector<Waypoint>> ListWaypointsBySystem(std::stop_token stop,
                                                            const std::string& system_symbol);
  core::Result<std::vector<Waypoint>> GetRefuelWaypoints(std::stop_token stop,
                                                         const std::string& system_symbol);
  core::Result<void> UpsertWaypoint(std::stop_token stop, const UpsertWaypointParams& p);

  // market_prices and price_history
  core::Result<void> UpsertMarketPrice(std::stop_token stop, const UpsertMarketPriceParams& p);
  core::Result<void> InsertPriceHistory(std::stop_token stop, const InsertPriceHistoryParams& p);
  core::Result<std::vector<MarketPrice>> GetMarketPricesAtWaypoint(
      std::stop_token stop, const std::string& waypoint_symbol);
  core::Result<std::vector<MarketPrice>> GetExportPrices(std::stop_token stop);
  core::Result<std::vector<MarketPrice>> GetImportPrices(std::stop_token stop);
  // The number of markets scanned after `earliest`.
  core::Result<int64_t> CountScannedWaypoints(std::stop_token stop, core::TimePoint earliest);

  // surveys
  core::Result<void> UpsertSurvey(std::stop_token stop, const UpsertSurveyParams& p);
  // Unused surveys of the waypoint that have not expired (by the database's clock).
  core::Result<std::vector<Survey>> GetActiveSurveys(std::stop_token stop,
                                                     const std::string& waypoint_symbol);
  core::Result<void> MarkSurveyUsed(std::stop_token stop, const std::string& signature);

  // trade_history and rescue_queue
  core::Result<void> InsertTradeRecord(std::stop_token stop, const InsertTradeRecordParams& p);
  core::Result<void> InsertRescueRequest(std::stop_token stop, const InsertRescueRequestParams& p);

  // q_values and rl_episodes
  core::Result<std::vector<GetAllQValuesRow>> GetAllQValues(std::stop_token stop);
  // Stores the value and counts the update (a new pair starts at 1).
  core::Result<void> UpsertQValue(std::stop_token stop, const UpsertQValueParams& p);
  // Multiplies every stored value by `factor` and stamps every row.
  core::Result<void> DecayAllQValues(std::stop_token stop, double factor);
  core::Result<void> InsertRLEpisode(std::stop_token stop, const InsertRLEpisodeParams& p);

  // market_model
  core::Result<std::vector<MarketModelRow>> GetAllMarketModels(std::stop_token stop);
  // Replaces the good's row and stamps it.
  core::Result<void> UpsertMarketModel(std::stop_token stop, const UpsertMarketModelParams& p);

 private:
  DBTX& db_;
};

// Statements issued directly by their owners, outside the named set.

// One trade's type and total price, as the fleet scaler reads them.
struct TradeTotal {
  std::string Type;
  int64_t TotalPrice = 0;
  std::string ShipSymbol;
};

// "SELECT type, total_price, ship_symbol FROM trade_history WHERE transacted_at > ?".
core::Result<std::vector<TradeTotal>> ListTradeTotalsSince(DBTX& db, std::stop_token stop,
                                                           core::TimePoint earliest);

}  // namespace db
