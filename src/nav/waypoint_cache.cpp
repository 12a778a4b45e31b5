/*
 * Converts between rows of the waypoints table and WaypointData. Reads run a query directly: each
 * row passes through FromRow, which decodes the traits text, and a failed query comes back wrapped
 * with the operation and the symbol or system asked for. Writes take another path: Seed hands one
 * operation to the write queue, which encodes the traits as JSON and upserts waypoint by waypoint.
 * The market and fuel flags have columns of their own and are not derived again from the traits on
 * reading.
 */
#include "nav/waypoint_cache.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/json_depth.h"

namespace nav {
namespace {

// An empty trait list is stored as the JSON text "null", a list as a JSON array.
core::Result<std::string> EncodeTraits(const std::vector<std::string>& traits) {
  // The library would dump an empty vector as "[]", so the "null" form has to be chosen before it
  // is asked.
  if (traits.empty()) return std::string("null");
  try {
    // dump() throws on a string that is not valid UTF-8; the catch turns that into an error
    // result, so no exception leaves the queued operation from here.
    return nlohmann::json(traits).dump();
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(std::string(e.what()));
  }
}

// A traits text that is not a JSON array of strings reads as no traits: a damaged
// column must not make the waypoint unreadable.
std::vector<std::string> DecodeTraits(const std::string& text) {
  if (!core::CheckJSONDepth(text)) return {};
  // With exceptions off, a syntax error yields a discarded value, which is not an array. Broken
  // text and the stored "null" therefore both leave through the is_array check.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  out.reserve(j.size());
  for (const auto& item : j) {
    // One wrong item discards those already collected: ["A", 1] gives no traits, not just "A".
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

WaypointData FromRow(const db::Waypoint& row) {
  WaypointData w;
  w.Symbol = row.Symbol;
  w.SystemSymbol = row.SystemSymbol;
  w.Type = row.Type;
  w.X = static_cast<int>(row.X);
  w.Y = static_cast<int>(row.Y);
  w.Traits = DecodeTraits(row.Traits);
  // Only 1 counts as true. Since the flags do not depend on the decoded list, they hold even when
  // the traits text is damaged.
  w.HasMarketplace = row.HasMarketplace == 1;
  w.HasFuelStation = row.HasFuelStation == 1;
  return w;
}

std::vector<WaypointData> FromRows(const std::vector<db::Waypoint>& rows) {
  std::vector<WaypointData> out;
  out.reserve(rows.size());
  for (const db::Waypoint& row : rows) out.push_back(FromRow(row));
  return out;
}

}  // namespace

WaypointData WaypointDataFrom(const api::Waypoint& wp) {
  WaypointData w;
  w.Symbol = wp.Symbol;
  w.SystemSymbol = wp.SystemSymbol;
  w.Type = wp.Type;
  w.X = wp.X;
  w.Y = wp.Y;
  w.Traits.reserve(wp.Traits.size());
  for (const api::WaypointTrait& t : wp.Traits) {
    // Each trait is kept, in the listing's order, whether or not it sets a flag. The flags start
    // false and are only ever raised, so order and repeats do not matter.
    w.Traits.push_back(t.Symbol);
    if (t.Symbol == "MARKETPLACE") w.HasMarketplace = true;
    if (t.Symbol == "FUEL_STATION" || t.Symbol == "FUELED") w.HasFuelStation = true;
  }
  return w;
}

WaypointCache::WaypointCache(db::DBTX& read_db, db::DBWriter& writer)
    : read_(read_db), writer_(writer) {}

core::Result<WaypointData> WaypointCache::GetWaypoint(std::stop_token stop,
                                                      const std::string& symbol) {
  auto row = read_.GetWaypoint(std::move(stop), symbol);
  if (!row) return core::Fail(core::Wrap(row.error(), fmt::format("get waypoint {}", symbol)));
  return FromRow(*row);
}

core::Result<std::vector<WaypointData>> WaypointCache::ListBySystem(
    std::stop_token stop, const std::string& system_symbol) {
  auto rows = read_.ListWaypointsBySystem(std::move(stop), system_symbol);
  if (!rows) {
    return core::Fail(
        core::Wrap(rows.error(), fmt::format("list waypoints for system {}", system_symbol)));
  }
  return FromRows(*rows);
}

core::Result<std::vector<WaypointData>> WaypointCache::GetRefuelPoints(
    std::stop_token stop, const std::string& system_symbol) {
  auto rows = read_.GetRefuelWaypoints(std::move(stop), system_symbol);
  if (!rows) {
    return core::Fail(
        core::Wrap(rows.error(), fmt::format("get refuel waypoints for system {}", system_symbol)));
  }
  return FromRows(*rows);
}

core::Result<void> WaypointCache::Seed(std::stop_token stop,
                                       const std::vector<WaypointData>& waypoints,
                                       const std::string& reset_label) {
  // The operation owns its copy: if this caller stops waiting, the queued operation
  // still runs later.
  return writer_.Exec(
      std::move(stop),
      [waypoints, reset_label](std::stop_token wstop,
                               db::Database& database) -> core::Result<void> {
        db::Queries q(database);
        for (const WaypointData& w : waypoints) {
          auto traits = EncodeTraits(w.Traits);
          if (!traits) {
            return core::Fail(
                core::Wrap(traits.error(), fmt::format("marshal traits for {}", w.Symbol)));
          }
          db::UpsertWaypointParams p{w.Symbol,
                                     w.SystemSymbol,
                                     w.Type,
                                     w.X,
                                     w.Y,
                                     std::move(*traits),
                                     w.HasMarketplace ? 1 : 0,
                                     w.HasFuelStation ? 1 : 0,
                                     reset_label};
          // Uses the stop token the writer passes in, not the caller's, because the caller may
          // have stopped waiting by the time this runs.
          if (auto r = q.UpsertWaypoint(wstop, p); !r) {
            return core::Fail(core::Wrap(r.error(), fmt::format("upsert waypoint {}", w.Symbol)));
          }
        }
        return core::Ok();
      });
}

}  // namespace nav
