/*
 * Runs the program's fixed SQL statements and turns their rows into typed structs. Queries methods
 * bind their parameters in placeholder order; list reads pass through List, which calls a Read
 * function for each row, while single-row reads use QueryRow directly. Columns are picked by
 * position, so a SELECT list and its reader must be changed together, as must an INSERT's column
 * list and the braces that supply its values. PrepareAll needs the migrated schema, because SQLite
 * cannot prepare a statement that names a missing table or column.
 */
#include "db/queries.h"

#include <array>

namespace db {
namespace {

// Takes the row with the highest id, whatever its created_at says.
constexpr const char* kGetLatestAgentToken =
    "SELECT token FROM agent_tokens ORDER BY id DESC LIMIT 1";
// The id is fixed at 1, so storing a new token replaces the previous one instead of adding a row.
constexpr const char* kUpsertAgentToken =
    "INSERT OR REPLACE INTO agent_tokens (id, token, created_at) VALUES (1, ?, datetime('now'))";
constexpr const char* kListShips =
    "SELECT symbol, role, status, waypoint_symbol, fuel_current, fuel_capacity, cargo_used, "
    "cargo_capacity, arrival_time, cooldown_expiry, paused, pause_reason, updated_at FROM ships "
    "ORDER BY symbol";
// OR REPLACE deletes a conflicting row and inserts a new one, so a column not listed would fall
// back to its default rather than keep its old value. Thirteen columns take twelve bound values;
// SQLite itself fills in updated_at.
constexpr const char* kUpsertShip =
    "INSERT OR REPLACE INTO ships ( symbol, role, status, waypoint_symbol, fuel_current, "
    "fuel_capacity, cargo_used, cargo_capacity, arrival_time, cooldown_expiry, paused, "
    "pause_reason, updated_at ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))";
constexpr const char* kInsertSyncLog = "INSERT INTO sync_log (ship_count) VALUES (?)";
// This column order is shared with the two waypoint lists below, since ReadWaypoint serves all
// three.
constexpr const char* kGetWaypoint =
    "SELECT symbol, system_symbol, type, x, y, traits, has_marketplace, has_fuel_station, "
    "reset_id, updated_at FROM waypoints WHERE symbol = ?";
constexpr const char* kListWaypointsBySystem =
    "SELECT symbol, system_symbol, type, x, y, traits, has_marketplace, has_fuel_station, "
    "reset_id, updated_at FROM waypoints WHERE system_symbol = ? ORDER BY symbol";
// The parentheses matter: AND binds tighter than OR, so without them fuel stations of every system
// would match.
constexpr const char* kGetRefuelWaypoints =
    "SELECT symbol, system_symbol, type, x, y, traits, has_marketplace, has_fuel_station, "
    "reset_id, updated_at FROM waypoints WHERE system_symbol = ? AND (has_marketplace = 1 OR "
    "has_fuel_station = 1) ORDER BY symbol";
constexpr const char* kUpsertWaypoint =
    "INSERT OR REPLACE INTO waypoints ( symbol, system_symbol, type, x, y, traits, "
    "has_marketplace, has_fuel_station, reset_id, updated_at ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, "
    "?, datetime('now'))";
// Unlike the ship and waypoint upserts, the time comes from the caller, so scanned_at can be the
// moment of the scan rather than of the write.
constexpr const char* kUpsertMarketPrice =
    "INSERT OR REPLACE INTO market_prices ( waypoint_symbol, trade_symbol, type, "
    "purchase_price, sell_price, supply, activity, trade_volume, scanned_at ) VALUES (?, ?, ?, "
    "?, ?, ?, ?, ?, ?)";
// A plain INSERT: each call adds a row, so earlier prices stay beside the newer ones.
constexpr const char* kInsertPriceHistory =
    "INSERT INTO price_history ( waypoint_symbol, trade_symbol, purchase_price, sell_price, "
    "supply, trade_volume ) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kGetMarketPricesAtWaypoint =
    "SELECT waypoint_symbol, trade_symbol, type, purchase_price, sell_price, supply, activity, "
    "trade_volume, scanned_at FROM market_prices WHERE waypoint_symbol = ?";
constexpr const char* kGetExportPrices =
    "SELECT waypoint_symbol, trade_symbol, type, purchase_price, sell_price, supply, activity, "
    "trade_volume, scanned_at FROM market_prices WHERE type = 'EXPORT'";
constexpr const char* kGetImportPrices =
    "SELECT waypoint_symbol, trade_symbol, type, purchase_price, sell_price, supply, activity, "
    "trade_volume, scanned_at FROM market_prices WHERE type = 'IMPORT'";
// DISTINCT is needed because market_prices has a row per traded good: a waypoint with ten fresh
// prices counts once.
constexpr const char* kCountScannedWaypoints =
    "SELECT COUNT(DISTINCT waypoint_symbol) FROM market_prices WHERE scanned_at > ?";
// The used column is not listed, so replacing a stored survey sets it back to the column's
// default.
constexpr const char* kUpsertSurvey =
    "INSERT OR REPLACE INTO surveys ( signature, waypoint_symbol, deposits, size, expires_at ) "
    "VALUES (?, ?, ?, ?, ?)";
// Expiry is judged by SQLite's clock in UTC at the time of the query, not by a time the caller
// passes.
constexpr const char* kGetActiveSurveys =
    "SELECT signature, waypoint_symbol, deposits, size, expires_at, used FROM surveys WHERE "
    "waypoint_symbol = ? AND expires_at > datetime('now') AND used = 0";
constexpr const char* kMarkSurveyUsed = "UPDATE surveys SET used = 1 WHERE signature = ?";
constexpr const char* kInsertTradeRecord =
    "INSERT INTO trade_history ( ship_symbol, waypoint_symbol, trade_symbol, type, units, "
    "price_per_unit, total_price ) VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertRescueRequest =
    "INSERT INTO rescue_queue (ship_symbol, stranded_at) VALUES (?, ?)";
constexpr const char* kGetAllQValues = "SELECT state_key, route_key, q_value FROM q_values";
// An upsert that keeps the row, so update_count can grow. The first write of a pair stores count
// 1; a second one with value 0.5 sets q_value to 0.5 and the count to 2. "excluded" names the
// values the INSERT tried to add, so the new value overwrites the old one and is not blended with
// it.
constexpr const char* kUpsertQValue =
    "INSERT INTO q_values (state_key, route_key, q_value, update_count, last_updated) VALUES "
    "(?, ?, ?, 1, datetime('now')) ON CONFLICT (state_key, route_key) DO UPDATE SET q_value = "
    "excluded.q_value, update_count = q_values.update_count + 1, last_updated = "
    "datetime('now')";
// There is no WHERE, so every row is scaled: a factor of 0.9 turns 2.0 into 1.8. last_updated
// moves too, while update_count stays as it was.
constexpr const char* kDecayAllQValues =
    "UPDATE q_values SET q_value = q_value * ?, last_updated = datetime('now')";
constexpr const char* kInsertRLEpisode =
    "INSERT INTO rl_episodes ( ship_symbol, state_key, route_key, buy_cost, sell_revenue, "
    "reward, epsilon, was_exploit, reset_date ) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kGetAllMarketModels =
    "SELECT waypoint_symbol, trade_symbol, trade_volume, buy_impact, sell_impact, "
    "recovery_per_hour, impact_samples, recovery_samples FROM market_model";
constexpr const char* kUpsertMarketModel =
    "INSERT OR REPLACE INTO market_model ( waypoint_symbol, trade_symbol, trade_volume, "
    "buy_impact, sell_impact, recovery_per_hour, impact_samples, recovery_samples, updated_at ) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, datetime('now'))";
// Belongs to the free function ListTradeTotalsSince and is not in kAllStatements, so PrepareAll
// does not prepare it.
constexpr const char* kListTradeTotalsSince =
    "SELECT type, total_price, ship_symbol FROM trade_history WHERE transacted_at > ?";

// The statements PrepareAll goes through. A new constant has to be added by hand.
constexpr std::array kAllStatements = {
    kGetLatestAgentToken,
    kUpsertAgentToken,
    kListShips,
    kUpsertShip,
    kInsertSyncLog,
    kGetWaypoint,
    kListWaypointsBySystem,
    kGetRefuelWaypoints,
    kUpsertWaypoint,
    kUpsertMarketPrice,
    kInsertPriceHistory,
    kGetMarketPricesAtWaypoint,
    kGetExportPrices,
    kGetImportPrices,
    kCountScannedWaypoints,
    kUpsertSurvey,
    kGetActiveSurveys,
    kMarkSurveyUsed,
    kInsertTradeRecord,
    kInsertRescueRequest,
    kGetAllQValues,
    kUpsertQValue,
    kDecayAllQValues,
    kInsertRLEpisode,
    kGetAllMarketModels,
    kUpsertMarketModel,
};
// Makes a change in the list's length a deliberate one. It cannot notice a constant that was never
// listed.
static_assert(kAllStatements.size() == 26);

// Reads columns 0 to 12 in the order of kListShips. A time that cannot be read fails the whole row
// instead of leaving a half-filled ship.
core::Result<Ship> ReadShip(const Row& r) {
  Ship s;
  s.Symbol = r.Text(0);
  s.Role = r.Text(1);
  s.Status = r.Text(2);
  s.WaypointSymbol = r.Text(3);
  s.FuelCurrent = r.Int(4);
  s.FuelCapacity = r.Int(5);
  s.CargoUsed = r.Int(6);
  s.CargoCapacity = r.Int(7);
  // There are two layers here: the Result says whether the column could be read, and the value
  // inside it may still be empty, as for a ship with no arrival time.
  auto arrival = r.OptTime(8);
  if (!arrival) return core::Fail(arrival.error());
  s.ArrivalTime = *arrival;
  auto cooldown = r.OptTime(9);
  if (!cooldown) return core::Fail(cooldown.error());
  s.CooldownExpiry = *cooldown;
  s.Paused = r.Int(10);
  s.PauseReason = r.OptText(11);
  auto updated = r.Time(12);
  if (!updated) return core::Fail(updated.error());
  s.UpdatedAt = *updated;
  return s;
}

core::Result<Waypoint> ReadWaypoint(const Row& r) {
  Waypoint w;
  w.Symbol = r.Text(0);
  w.SystemSymbol = r.Text(1);
  w.Type = r.Text(2);
  w.X = r.Int(3);
  w.Y = r.Int(4);
  w.Traits = r.Text(5);
  w.HasMarketplace = r.Int(6);
  w.HasFuelStation = r.Int(7);
  w.ResetID = r.Text(8);
  auto updated = r.Time(9);
  if (!updated) return core::Fail(updated.error());
  w.UpdatedAt = *updated;
  return w;
}

// Serves the three market_prices queries, which therefore must keep the same nine columns in the
// same order.
core::Result<MarketPrice> ReadMarketPrice(const Row& r) {
  MarketPrice m;
  m.WaypointSymbol = r.Text(0);
  m.TradeSymbol = r.Text(1);
  m.Type = r.Text(2);
  m.PurchasePrice = r.Int(3);
  m.SellPrice = r.Int(4);
  m.Supply = r.Text(5);
  m.Activity = r.OptText(6);
  m.TradeVolume = r.Int(7);
  auto scanned = r.Time(8);
  if (!scanned) return core::Fail(scanned.error());
  m.ScannedAt = *scanned;
  return m;
}

core::Result<Survey> ReadSurvey(const Row& r) {
  Survey s;
  s.Signature = r.Text(0);
  s.WaypointSymbol = r.Text(1);
  s.Deposits = r.Text(2);
  s.Size = r.Text(3);
  auto expires = r.Time(4);
  if (!expires) return core::Fail(expires.error());
  s.ExpiresAt = *expires;
  s.Used = r.Int(5);
  return s;
}

// Filled by position, so the struct's field order must follow the SELECT list.
core::Result<GetAllQValuesRow> ReadQValue(const Row& r) {
  return GetAllQValuesRow{r.Text(0), r.Text(1), r.Real(2)};
}

// Asks for NULL first because SQLite hands out a NULL as 0.0 when read as a real, which would look
// like a measured zero.
std::optional<double> OptReal(const Row& r, int col) {
  if (r.IsNull(col)) return std::nullopt;
  return r.Real(col);
}

// Only the two impacts and the recovery rate, columns 3 to 5, may be absent; the sample counts are
// read as plain integers.
core::Result<MarketModelRow> ReadMarketModel(const Row& r) {
  return MarketModelRow{r.Text(0),     r.Text(1),     r.Int(2), OptReal(r, 3),
                        OptReal(r, 4), OptReal(r, 5), r.Int(6), r.Int(7)};
}

core::Result<TradeTotal> ReadTradeTotal(const Row& r) {
  return TradeTotal{r.Text(0), r.Int(1), r.Text(2)};
}

// Runs a row query, converting every row with `read`.
template <class T, class Read>
core::Result<std::vector<T>> List(DBTX& db, std::stop_token stop, const char* sql,
                                  std::initializer_list<Arg> args, Read read) {
  // Stays empty when no row matches, which is a success and not an error.
  std::vector<T> out;
  // The return type is spelled out because the body returns both core::Fail and core::Ok, whose
  // types need not match.
  auto r = db.Query(std::move(stop), sql, args, [&](const Row& row) -> core::Result<void> {
    // A row that cannot be converted passes its error to Query rather than being skipped in
    // silence.
    auto item = read(row);
    if (!item) return core::Fail(item.error());
    out.push_back(std::move(*item));
    return core::Ok();
  });
  // On failure the rows gathered so far are dropped, so a caller never mistakes a partial list for
  // a full one.
  if (!r) return core::Fail(r.error());
  return out;
}

}  // namespace

core::Result<void> Queries::PrepareAll(std::stop_token stop) {
  for (const char* sql : kAllStatements) {
    // The stop token is copied here, not moved as elsewhere, since the next round needs it again.
    // The first failure ends the loop, with the SQL text added to show which statement it was.
    if (auto r = db_.Prepare(stop, sql); !r) return core::Fail(core::Wrap(r.error(), sql));
  }
  return core::Ok();
}

core::Result<std::string> Queries::GetLatestAgentToken(std::stop_token stop) {
  std::string token;
  auto r = db_.QueryRow(std::move(stop), kGetLatestAgentToken, {}, [&](const Row& row) {
    token = row.Text(0);
    return core::Ok();
  });
  if (!r) return core::Fail(r.error());
  return token;
}

core::Result<void> Queries::UpsertAgentToken(std::stop_token stop, const std::string& token) {
  return db_.Exec(std::move(stop), kUpsertAgentToken, {token});
}

core::Result<std::vector<Ship>> Queries::ListShips(std::stop_token stop) {
  return List<Ship>(db_, std::move(stop), kListShips, {}, ReadShip);
}

// The values follow the twelve placeholders of kUpsertShip. Several neighbours have the same type,
// so a swapped pair would compile and store wrong data.
core::Result<void> Queries::UpsertShip(std::stop_token stop, const UpsertShipParams& p) {
  return db_.Exec(
      std::move(stop), kUpsertShip,
      {p.Symbol, p.Role, p.Status, p.WaypointSymbol, p.FuelCurrent, p.FuelCapacity, p.CargoUsed,
       p.CargoCapacity, p.ArrivalTime, p.CooldownExpiry, p.Paused, p.PauseReason});
}

core::Result<void> Queries::InsertSyncLog(std::stop_token stop, int64_t ship_count) {
  return db_.Exec(std::move(stop), kInsertSyncLog, {ship_count});
}

core::Result<Waypoint> Queries::GetWaypoint(std::stop_token stop, const std::string& symbol) {
  // Result needs a value or an error from the start; beginning with kErrNoRows means that a
  // callback that never ran reads as "not found".
  core::Result<Waypoint> out = core::Fail(kErrNoRows);
  auto r = db_.QueryRow(std::move(stop), kGetWaypoint, {symbol}, [&](const Row& row) {
    // Stores the conversion's outcome, error included, and still reports Ok to QueryRow. A bad
    // updated_at thus reaches the caller through out, and a failed query through r.
    out = ReadWaypoint(row);
    return core::Ok();
  });
  if (!r) return core::Fail(r.error());
  return out;
}

core::Result<std::vector<Waypoint>> Queries::ListWaypointsBySystem(
    std::stop_token stop, const std::string& system_symbol) {
  return List<Waypoint>(db_, std::move(stop), kListWaypointsBySystem, {system_symbol},
                        ReadWaypoint);
}

core::Result<std::vector<Waypoint>> Queries::GetRefuelWaypoints(std::stop_token stop,
                                                                const std::string& system_symbol) {
  return List<Waypoint>(db_, std::move(stop), kGetRefuelWaypoints, {system_symbol}, ReadWaypoint);
}

core::Result<void> Queries::UpsertWaypoint(std::stop_token stop, const UpsertWaypointParams& p) {
  return db_.Exec(std::move(stop), kUpsertWaypoint,
                  {p.Symbol, p.SystemSymbol, p.Type, p.X, p.Y, p.Traits, p.HasMarketplace,
                   p.HasFuelStation, p.ResetID});
}

core::Result<void> Queries::UpsertMarketPrice(std::stop_token stop,
                                              const UpsertMarketPriceParams& p) {
  return db_.Exec(std::move(stop), kUpsertMarketPrice,
                  {p.WaypointSymbol, p.TradeSymbol, p.Type, p.PurchasePrice, p.SellPrice, p.Supply,
                   p.Activity, p.TradeVolume, p.ScannedAt});
}

core::Result<void> Queries::InsertPriceHistory(std::stop_token stop,
                                               const InsertPriceHistoryParams& p) {
  return db_.Exec(
      std::move(stop), kInsertPriceHistory,
      {p.WaypointSymbol, p.TradeSymbol, p.PurchasePrice, p.SellPrice, p.Supply, p.TradeVolume});
}

// None of the three price queries has an ORDER BY, so callers must not rely on the order of the
// rows.
core::Result<std::vector<MarketPrice>> Queries::GetMarketPricesAtWaypoint(
    std::stop_token stop, const std::string& waypoint_symbol) {
  return List<MarketPrice>(db_, std::move(stop), kGetMarketPricesAtWaypoint, {waypoint_symbol},
                           ReadMarketPrice);
}

core::Result<std::vector<MarketPrice>> Queries::GetExportPrices(std::stop_token stop) {
  return List<MarketPrice>(db_, std::move(stop), kGetExportPrices, {}, ReadMarketPrice);
}

core::Result<std::vector<MarketPrice>> Queries::GetImportPrices(std::stop_token stop) {
  return List<MarketPrice>(db_, std::move(stop), kGetImportPrices, {}, ReadMarketPrice);
}

// The bound is exclusive: a price scanned exactly at earliest is not counted. COUNT yields a row
// even for an empty table, so the answer is then 0 and not a missing row.
core::Result<int64_t> Queries::CountScannedWaypoints(std::stop_token stop,
                                                     core::TimePoint earliest) {
  int64_t count = 0;
  auto r = db_.QueryRow(std::move(stop), kCountScannedWaypoints, {earliest}, [&](const Row& row) {
    count = row.Int(0);
    return core::Ok();
  });
  if (!r) return core::Fail(r.error());
  return count;
}

core::Result<void> Queries::UpsertSurvey(std::stop_token stop, const UpsertSurveyParams& p) {
  return db_.Exec(std::move(stop), kUpsertSurvey,
                  {p.Signature, p.WaypointSymbol, p.Deposits, p.Size, p.ExpiresAt});
}

core::Result<std::vector<Survey>> Queries::GetActiveSurveys(std::stop_token stop,
                                                            const std::string& waypoint_symbol) {
  return List<Survey>(db_, std::move(stop), kGetActiveSurveys, {waypoint_symbol}, ReadSurvey);
}

// A signature that is not stored matches no row, which SQL does not treat as an error.
core::Result<void> Queries::MarkSurveyUsed(std::stop_token stop, const std::string& signature) {
  return db_.Exec(std::move(stop), kMarkSurveyUsed, {signature});
}

// TotalPrice is stored as given; nothing here checks it against Units times PricePerUnit.
core::Result<void> Queries::InsertTradeRecord(std::stop_token stop,
                                              const InsertTradeRecordParams& p) {
  return db_.Exec(std::move(stop), kInsertTradeRecord,
                  {p.ShipSymbol, p.WaypointSymbol, p.TradeSymbol, p.Type, p.Units, p.PricePerUnit,
                   p.TotalPrice});
}

core::Result<void> Queries::InsertRescueRequest(std::stop_token stop,
                                                const InsertRescueRequestParams& p) {
  return db_.Exec(std::move(stop), kInsertRescueRequest, {p.ShipSymbol, p.StrandedAt});
}

core::Result<std::vector<GetAllQValuesRow>> Queries::GetAllQValues(std::stop_token stop) {
  return List<GetAllQValuesRow>(db_, std::move(stop), kGetAllQValues, {}, ReadQValue);
}

core::Result<void> Queries::UpsertQValue(std::stop_token stop, const UpsertQValueParams& p) {
  return db_.Exec(std::move(stop), kUpsertQValue, {p.StateKey, p.RouteKey, p.QValue});
}

// The effect compounds: two calls with 0.5 leave a quarter of each value, so a repeated call is
// not harmless.
core::Result<void> Queries::DecayAllQValues(std::stop_token stop, double factor) {
  return db_.Exec(std::move(stop), kDecayAllQValues, {factor});
}

core::Result<void> Queries::InsertRLEpisode(std::stop_token stop, const InsertRLEpisodeParams& p) {
  return db_.Exec(std::move(stop), kInsertRLEpisode,
                  {p.ShipSymbol, p.StateKey, p.RouteKey, p.BuyCost, p.SellRevenue, p.Reward,
                   p.Epsilon, p.WasExploit, p.ResetDate});
}

core::Result<std::vector<MarketModelRow>> Queries::GetAllMarketModels(std::stop_token stop) {
  return List<MarketModelRow>(db_, std::move(stop), kGetAllMarketModels, {}, ReadMarketModel);
}

// Replaces the stored model as a whole. The sample counts are overwritten, not added to, so
// callers must pass the new totals: going from 4 samples to 5 means passing 5.
core::Result<void> Queries::UpsertMarketModel(std::stop_token stop,
                                              const UpsertMarketModelParams& p) {
  return db_.Exec(std::move(stop), kUpsertMarketModel,
                  {p.WaypointSymbol, p.TradeSymbol, p.TradeVolume, p.BuyImpact, p.SellImpact,
                   p.RecoveryPerHour, p.ImpactSamples, p.RecoverySamples});
}

// Takes a DBTX directly instead of being a Queries method. It returns one entry per trade made
// strictly after earliest, unsorted, and leaves the summing by type or ship to the caller.
core::Result<std::vector<TradeTotal>> ListTradeTotalsSince(DBTX& db, std::stop_token stop,
                                                           core::TimePoint earliest) {
  return List<TradeTotal>(db, std::move(stop), kListTradeTotalsSince, {earliest}, ReadTradeTotal);
}

}  // namespace db
