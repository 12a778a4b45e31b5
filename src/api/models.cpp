#include "api/models.h"

#include <fmt/format.h>

#include <concepts>
#include <limits>
#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/time_text.h"

namespace api {
namespace {

using Json = nlohmann::json;

// Thrown inside the decoder only, and turned into an Error by Decode: `path` grows
// from the failing member outwards as the failure passes each enclosing member.
struct DecodeFailure {
  std::string path;
  std::string reason;
};

[[noreturn]] void Mismatch(const Json& j, const char* want) {
  throw DecodeFailure{"", fmt::format("cannot decode {} as {}", j.type_name(), want)};
}

void RequireObject(const Json& j) {
  if (!j.is_object()) Mismatch(j, "object");
}

void Read(const Json& j, std::string& v) {
  if (!j.is_string()) Mismatch(j, "string");
  v = j.get_ref<const std::string&>();
}

void Read(const Json& j, bool& v) {
  if (!j.is_boolean()) Mismatch(j, "bool");
  v = j.get<bool>();
}

template <std::integral I>
  requires(!std::same_as<I, bool>)
void Read(const Json& j, I& v) {
  // A number with a fraction or exponent is not an integer, even when whole.
  if (!j.is_number_integer()) Mismatch(j, "integer");
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) Mismatch(j, "integer in range");
    v = static_cast<I>(u);
    return;
  }
  auto s = j.get<int64_t>();
  if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
      s > static_cast<int64_t>(std::numeric_limits<I>::max())) {
    Mismatch(j, "integer in range");
  }
  v = static_cast<I>(s);
}

void Read(const Json& j, double& v) {
  if (!j.is_number()) Mismatch(j, "number");
  v = j.get<double>();
}

void Read(const Json& j, core::TimePoint& v) {
  if (!j.is_string()) Mismatch(j, "time");
  auto t = core::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) throw DecodeFailure{"", t.error().Message()};
  v = *t;
}

// Every record's reader, declared before the templates that reach them.
#define HALCYRA_RECORDS(X)                                                                       \
  X(Meta) X(Agent) X(ShipRegistration) X(ShipNavRouteWaypoint) X(ShipNavRoute) X(ShipNav)       \
  X(ShipCrew) X(ShipFrame) X(ShipReactor) X(ShipEngine) X(ShipModule) X(ShipMount)              \
  X(ShipCargoItem) X(ShipCargo) X(Cooldown) X(ShipFuelConsumed) X(ShipFuel) X(Ship)             \
  X(ContractPayment) X(ContractDeliverGood) X(ContractTerms) X(Contract) X(TradeGood)           \
  X(MarketTransaction) X(MarketTradeGood) X(Market) X(ShipyardShipType) X(ShipyardTransaction)  \
  X(ShipyardShipCrew) X(ShipyardShip) X(Shipyard) X(WaypointSymbolRef) X(WaypointTrait)         \
  X(Chart) X(Waypoint) X(SurveyDeposit) X(Survey) X(ExtractionYield) X(Extraction)              \
  X(FactionTrait) X(Faction) X(AgentContractData) X(DeliverContractData) X(PurchaseShipData)    \
  X(NavData) X(NavFuelData) X(ExtractionData) X(CargoData) X(TradeData) X(RefuelData)           \
  X(SiphonData) X(SurveyData) X(RegisterData)
#define HALCYRA_DECLARE_READ(T) void Read(const Json& j, T& v);
HALCYRA_RECORDS(HALCYRA_DECLARE_READ)
#undef HALCYRA_DECLARE_READ
template <class T>
void Read(const Json& j, std::optional<T>& v);
template <class T>
void Read(const Json& j, std::vector<T>& v);

template <class T>
void Read(const Json& j, std::optional<T>& v) {
  v.emplace();
  Read(j, *v);
}

template <class T>
void Read(const Json& j, std::vector<T>& v) {
  if (!j.is_array()) Mismatch(j, "array");
  v.clear();
  v.resize(j.size());
  for (size_t i = 0; i < v.size(); ++i) {
    try {
      Read(j[i], v[i]);
    } catch (DecodeFailure& f) {
      f.path = fmt::format("[{}]{}{}", i, f.path.empty() || f.path[0] == '[' ? "" : ".", f.path);
      throw;
    }
  }
}

// Reads member `key` of object `j` into `v`; an absent or null member leaves `v` as it is.
template <class T>
void Member(const Json& j, const char* key, T& v) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  try {
    Read(*it, v);
  } catch (DecodeFailure& f) {
    f.path = fmt::format("{}{}{}", key, f.path.empty() || f.path[0] == '[' ? "" : ".", f.path);
    throw;
  }
}

template <class T>
void Read(const Json& j, DataOf<T>& v) {
  RequireObject(j);
  Member(j, "data", v.data);
}

template <class T>
void Read(const Json& j, PageOf<T>& v) {
  RequireObject(j);
  Member(j, "data", v.data);
  Member(j, "meta", v.meta);
}

// One record's reader: `READER(Agent, M(symbol) M(credits))`.
#define M(field) Member(j, #field, v.field);
#define READER(T, members)           \
  void Read(const Json& j, T& v) { \
    RequireObject(j);                \
    members                          \
  }

READER(Meta, M(total) M(page) M(limit))
READER(Agent, M(accountId) M(symbol) M(headquarters) M(credits) M(startingFaction) M(shipCount))
READER(ShipRegistration, M(name) M(factionSymbol) M(role))
READER(ShipNavRouteWaypoint, M(symbol) M(type) M(systemSymbol) M(x) M(y))
READER(ShipNavRoute, M(destination) M(origin) M(departureTime) M(arrival))
READER(ShipNav, M(systemSymbol) M(waypointSymbol) M(route) M(status) M(flightMode))
READER(ShipCrew, M(current) M(required) M(capacity) M(morale) M(wages) M(rotation))
READER(ShipFrame, M(symbol) M(name) M(condition) M(integrity) M(quality) M(moduleSlots)
                      M(mountingPoints) M(fuelCapacity))
READER(ShipReactor, M(symbol) M(name) M(condition) M(integrity) M(quality) M(powerOutput))
READER(ShipEngine, M(symbol) M(name) M(condition) M(integrity) M(quality) M(speed))
READER(ShipModule, M(symbol) M(name) M(capacity) M(range))
READER(ShipMount, M(symbol) M(name) M(strength) M(deposits))
READER(ShipCargoItem, M(symbol) M(name) M(units))
READER(ShipCargo, M(capacity) M(units) M(inventory))
READER(Cooldown, M(shipSymbol) M(totalSeconds) M(remainingSeconds) M(expiration))
READER(ShipFuelConsumed, M(amount) M(timestamp))
READER(ShipFuel, M(current) M(capacity) M(consumed))
READER(Ship, M(symbol) M(registration) M(nav) M(crew) M(frame) M(reactor) M(engine) M(modules)
                 M(mounts) M(cargo) M(cooldown) M(fuel))
READER(ContractPayment, M(onAccepted) M(onFulfilled))
READER(ContractDeliverGood, M(tradeSymbol) M(destinationSymbol) M(unitsRequired) M(unitsFulfilled))
READER(ContractTerms, M(deadline) M(payment) M(deliver))
READER(Contract, M(id) M(factionSymbol) M(type) M(terms) M(accepted) M(fulfilled) M(expiration)
                     M(deadlineToAccept))
READER(TradeGood, M(symbol) M(name))
READER(MarketTransaction, M(waypointSymbol) M(shipSymbol) M(tradeSymbol) M(type) M(units)
                              M(pricePerUnit) M(totalPrice) M(timestamp))
READER(MarketTradeGood, M(symbol) M(type) M(tradeVolume) M(supply) M(activity) M(purchasePrice)
                            M(sellPrice))
READER(Market, M(symbol) M(exports) M(imports) M(exchange) M(transactions) M(tradeGoods))
READER(ShipyardShipType, M(type))
READER(ShipyardTransaction, M(waypointSymbol) M(shipSymbol) M(shipType) M(agentSymbol) M(price)
                                M(timestamp))
READER(ShipyardShipCrew, M(required) M(capacity))
READER(ShipyardShip, M(type) M(name) M(supply) M(activity) M(purchasePrice) M(frame) M(reactor)
                         M(engine) M(modules) M(mounts) M(crew))
READER(Shipyard, M(symbol) M(shipTypes) M(transactions) M(ships) M(modificationsFee))
READER(WaypointSymbolRef, M(symbol))
READER(WaypointTrait, M(symbol) M(name))
READER(Chart, M(waypointSymbol) M(submittedBy) M(submittedOn))
READER(Waypoint, M(symbol) M(type) M(systemSymbol) M(x) M(y) M(orbitals) M(orbits) M(faction)
                     M(traits) M(modifiers) M(chart) M(isUnderConstruction))
READER(SurveyDeposit, M(symbol))
READER(Survey, M(signature) M(symbol) M(deposits) M(expiration) M(size))
READER(ExtractionYield, M(symbol) M(units))
READER(Extraction, M(shipSymbol) M(yield))
READER(FactionTrait, M(symbol) M(name))
READER(Faction, M(symbol) M(name) M(headquarters) M(traits) M(isRecruiting))
READER(AgentContractData, M(agent) M(contract))
READER(DeliverContractData, M(contract) M(cargo))
READER(PurchaseShipData, M(agent) M(ship) M(transaction))
READER(NavData, M(nav))
READER(NavFuelData, M(nav) M(fuel))
READER(ExtractionData, M(extraction) M(cooldown) M(cargo))
READER(CargoData, M(cargo))
READER(TradeData, M(agent) M(cargo) M(transaction))
READER(RefuelData, M(agent) M(fuel) M(transaction) M(cargo))
READER(SiphonData, M(siphon) M(cooldown) M(cargo))
READER(SurveyData, M(cooldown) M(surveys))
READER(RegisterData, M(token) M(agent) M(faction) M(contract) M(ships))

#undef READER
#undef M

}  // namespace

template <class T>
core::Result<T> Decode(std::string_view json_text) {
  if (auto depth = core::CheckJSONDepth(json_text); !depth) return core::Fail(depth.error());
  Json j = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return core::Fail("invalid JSON");
  T out{};
  try {
    Read(j, out);
  } catch (const DecodeFailure& f) {
    return core::Fail(f.path.empty() ? f.reason : fmt::format("{}: {}", f.path, f.reason));
  } catch (const Json::exception& e) {
    return core::Fail(e.what());
  }
  return out;
}

template core::Result<DataOf<Agent>> Decode(std::string_view);
template core::Result<PageOf<Contract>> Decode(std::string_view);
template core::Result<DataOf<AgentContractData>> Decode(std::string_view);
template core::Result<DataOf<DeliverContractData>> Decode(std::string_view);
template core::Result<PageOf<Ship>> Decode(std::string_view);
template core::Result<DataOf<PurchaseShipData>> Decode(std::string_view);
template core::Result<DataOf<Ship>> Decode(std::string_view);
template core::Result<DataOf<NavData>> Decode(std::string_view);
template core::Result<DataOf<ExtractionData>> Decode(std::string_view);
template core::Result<DataOf<CargoData>> Decode(std::string_view);
template core::Result<DataOf<NavFuelData>> Decode(std::string_view);
template core::Result<DataOf<TradeData>> Decode(std::string_view);
template core::Result<DataOf<RefuelData>> Decode(std::string_view);
template core::Result<DataOf<SiphonData>> Decode(std::string_view);
template core::Result<DataOf<SurveyData>> Decode(std::string_view);
template core::Result<DataOf<RegisterData>> Decode(std::string_view);
template core::Result<PageOf<Waypoint>> Decode(std::string_view);
template core::Result<DataOf<Market>> Decode(std::string_view);
template core::Result<DataOf<Shipyard>> Decode(std::string_view);

}  // namespace api
