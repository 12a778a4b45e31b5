/*
 * Turns the text of one success answer into typed records. Decode checks the nesting depth, parses
 * the text into a JSON tree and hands the root to the Read overload for the wanted shape. From
 * there Member and the Read overloads call each other down the tree, and the C++ type of each
 * target field picks the conversion. A failure travels back up as an exception that collects keys
 * and indexes on its way, so the final message names the exact spot. Record readers are generated
 * from lists of field names, so a field added to a struct but not to its READER row keeps its
 * default without any error.
 */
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
  // Empty where the failure starts, and still empty in Decode when the root itself has the wrong
  // type.
  std::string Path;
  std::string Reason;
};

// Leaves the path empty because a reader does not know where its value sits. Being noreturn, it
// lets callers use the value right after their type check. The text 1.5 for an int gives "cannot
// decode number as integer".
[[noreturn]] void Mismatch(const Json& j, const char* want) {
  throw DecodeFailure{"", fmt::format("cannot decode {} as {}", j.type_name(), want)};
}

// Needed because find on a JSON value that is not an object just reports "not found": without this
// check a string in place of a ship would decode as a ship with all members absent.
void RequireObject(const Json& j) {
  if (!j.is_object()) Mismatch(j, "object");
}

// The type check comes first so that a mismatch is reported as a DecodeFailure with a path, not as
// the library's own exception from get_ref.
void Read(const Json& j, std::string& v) {
  if (!j.is_string()) Mismatch(j, "string");
  v = j.get_ref<const std::string&>();
}

void Read(const Json& j, bool& v) {
  if (!j.is_boolean()) Mismatch(j, "bool");
  v = j.get<bool>();
}

// Serves both the int and the int64_t fields, with limits taken from I, so a value too large is
// refused instead of being cut to fit.
template <std::integral I>
requires(!std::same_as<I, bool>) void Read(const Json& j, I& v) {
  // A number with a fraction or exponent is not an integer, even when whole.
  if (!j.is_number_integer()) Mismatch(j, "integer");
  // The parser stores whole numbers without a minus sign as unsigned. Comparing them as uint64_t
  // avoids a wrap to negative: 3000000000 exceeds the int maximum 2147483647 and fails, but fits
  // an int64_t field.
  if (j.is_number_unsigned()) {
    auto u = j.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) Mismatch(j, "integer in range");
    v = static_cast<I>(u);
    return;
  }
  // Parsed literals with a minus sign, such as a coordinate of -12, take this path.
  auto s = j.get<int64_t>();
  if (s < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
      s > static_cast<int64_t>(std::numeric_limits<I>::max())) {
    Mismatch(j, "integer in range");
  }
  v = static_cast<I>(s);
}

// Whole numbers are accepted too, so a condition sent as 1 reads as 1.0.
void Read(const Json& j, double& v) {
  if (!j.is_number()) Mismatch(j, "number");
  v = j.get<double>();
}

// Only text is accepted; a numeric timestamp is a mismatch. The parser's own message becomes the
// reason, and the callers put the member path in front of it.
void Read(const Json& j, core::TimePoint& v) {
  if (!j.is_string()) Mismatch(j, "time");
  auto t = core::ParseRFC3339(j.get_ref<const std::string&>());
  if (!t) throw DecodeFailure{"", t.error().Message()};
  v = *t;
}

// Every record's reader, declared before the templates that reach them.
#define HALCYRA_RECORDS(X)                                                                    \
  X(Meta)                                                                                     \
  X(Agent) X(ShipRegistration) X(ShipNavRouteWaypoint) X(ShipNavRoute) X(ShipNav) X(ShipCrew) \
      X(ShipFrame) X(ShipReactor) X(ShipEngine) X(ShipModule) X(ShipMount) X(ShipCargoItem)   \
          X(ShipCargo) X(Cooldown) X(ShipFuelConsumed) X(ShipFuel) X(Ship) X(ContractPayment) \
              X(ContractDeliverGood) X(ContractTerms) X(Contract) X(TradeGood)                \
                  X(MarketTransaction) X(MarketTradeGood) X(Market) X(ShipyardShipType)       \
                      X(ShipyardTransaction) X(ShipyardShipCrew) X(ShipyardShip) X(Shipyard)  \
                          X(WaypointSymbolRef) X(WaypointTrait) X(Chart) X(Waypoint)          \
                              X(SurveyDeposit) X(Survey) X(ExtractionYield) X(Extraction)     \
                                  X(FactionTrait) X(Faction) X(AgentContractData)             \
                                      X(DeliverContractData) X(PurchaseShipData) X(NavData)   \
                                          X(NavFuelData) X(ExtractionData) X(CargoData)       \
                                              X(TradeData) X(RefuelData) X(SiphonData)        \
                                                  X(SurveyData) X(RegisterData)
#define HALCYRA_DECLARE_READ(T) void Read(const Json& j, T& v);
// The templates below call Read for record types by plain name lookup. Argument-dependent lookup
// does not reach into the unnamed namespace, so a reader declared after them would not be found. A
// new record therefore needs an entry in the list above as well as a READER row.
HALCYRA_RECORDS(HALCYRA_DECLARE_READ)
#undef HALCYRA_DECLARE_READ
template <class T>
void Read(const Json& j, std::optional<T>& v);
// Declared ahead of both bodies because a field of type optional<vector<T>> makes the optional
// reader call this one.
template <class T>
void Read(const Json& j, std::vector<T>& v);

// Reached only for a member that is present and not null, so the optional can be filled at once.
// An empty array thus gives an engaged, empty vector, which differs from an absent member's
// nullopt.
template <class T>
void Read(const Json& j, std::optional<T>& v) {
  v.emplace();
  Read(j, *v);
}

// Elements are read directly, not through Member, so a null inside an array is not skipped: it
// fails as a mismatch.
template <class T>
void Read(const Json& j, std::vector<T>& v) {
  if (!j.is_array()) Mismatch(j, "array");
  v.clear();
  // Every element starts from its default values, which is what members missing from that element
  // keep.
  v.resize(j.size());
  for (size_t i = 0; i < v.size(); ++i) {
    try {
      Read(j[i], v[i]);
    } catch (DecodeFailure& f) {
      // A dot goes in only before a member name: element 1 failing in "units" gives "[1].units",
      // while an element that is itself wrong gives just "[1]".
      f.Path = fmt::format("[{}]{}{}", i, f.Path.empty() || f.Path[0] == '[' ? "" : ".", f.Path);
      // The failure was caught by reference, so the bare rethrow passes on the lengthened path.
      throw;
    }
  }
}

// Reads member `key` of object `j` into `v`; an absent or null member leaves `v` as it is.
template <class T>
void Member(const Json& j, const char* key, T& v) {
  auto it = j.find(key);
  // What stays in place is the field's default, since Decode and the vector reader both start from
  // fresh values.
  if (it == j.end() || it->is_null()) return;
  try {
    Read(*it, v);
  } catch (DecodeFailure& f) {
    // For a number at index 1 of the first mount's deposits, the path grows from "[1]" to
    // "deposits[1]", "[0].deposits[1]", "mounts[0].deposits[1]" and finally
    // "data.mounts[0].deposits[1]".
    f.Path = fmt::format("{}{}{}", key, f.Path.empty() || f.Path[0] == '[' ? "" : ".", f.Path);
    throw;
  }
}

// An object without "data" succeeds and yields a record of defaults.
template <class T>
void Read(const Json& j, DataOf<T>& v) {
  RequireObject(j);
  Member(j, "data", v.Data);
}

template <class T>
void Read(const Json& j, PageOf<T>& v) {
  RequireObject(j);
  Member(j, "data", v.Data);
  Member(j, "meta", v.Meta);
}

// A record field's wire member: the field's name with its first letter lowered, so
// `ShipSymbol` reads "shipSymbol". Fields whose names spell an initialism in capitals
// (`ID`) name their member with MK instead.
template <size_t N>
struct WireKey {
  // N counts the terminating zero of the field's literal, and the constructor copies it, so Text
  // can be passed on as a C string.
  char Text[N];
  constexpr explicit WireKey(const char (&field)[N]) {
    for (size_t i = 0; i < N; ++i) Text[i] = field[i];
    if (Text[0] >= 'A' && Text[0] <= 'Z') Text[0] = static_cast<char>(Text[0] - 'A' + 'a');
  }
};

// One record's reader: `READER(Agent, M(Symbol) M(Credits))`.
#define MK(field, key) Member(j, key, v.field);
// The braces give each field its own kKey, and constexpr has the key built at compile time. The
// names j and v are the parameters of the function that READER generates.
#define M(field)                           \
  {                                        \
    static constexpr WireKey kKey(#field); \
    Member(j, kKey.Text, v.field);         \
  }
// Members are read in row order and the first failure ends the decode, so the order decides which
// of several bad members is reported. JSON members without an entry are ignored.
#define READER(T, members)         \
  void Read(const Json& j, T& v) { \
    RequireObject(j);              \
    members                        \
  }

// AccountID shows why MK exists: lowering only its first letter would look for "accountID", while
// the wire member is "accountId".
READER(Meta, M(Total) M(Page) M(Limit))
READER(Agent, MK(AccountID, "accountId") M(Symbol) M(Headquarters) M(Credits) M(StartingFaction)
                  M(ShipCount))
READER(ShipRegistration, M(Name) M(FactionSymbol) M(Role))
READER(ShipNavRouteWaypoint, M(Symbol) M(Type) M(SystemSymbol) M(X) M(Y))
READER(ShipNavRoute, M(Destination) M(Origin) M(DepartureTime) M(Arrival))
READER(ShipNav, M(SystemSymbol) M(WaypointSymbol) M(Route) M(Status) M(FlightMode))
READER(ShipCrew, M(Current) M(Required) M(Capacity) M(Morale) M(Wages) M(Rotation))
READER(ShipFrame, M(Symbol) M(Name) M(Condition) M(Integrity) M(Quality) M(ModuleSlots)
                      M(MountingPoints) M(FuelCapacity))
READER(ShipReactor, M(Symbol) M(Name) M(Condition) M(Integrity) M(Quality) M(PowerOutput))
READER(ShipEngine, M(Symbol) M(Name) M(Condition) M(Integrity) M(Quality) M(Speed))
READER(ShipModule, M(Symbol) M(Name) M(Capacity) M(Range))
READER(ShipMount, M(Symbol) M(Name) M(Strength) M(Deposits))
READER(ShipCargoItem, M(Symbol) M(Name) M(Units))
READER(ShipCargo, M(Capacity) M(Units) M(Inventory))
READER(Cooldown, M(ShipSymbol) M(TotalSeconds) M(RemainingSeconds) M(Expiration))
READER(ShipFuelConsumed, M(Amount) M(Timestamp))
READER(ShipFuel, M(Current) M(Capacity) M(Consumed))
READER(Ship, M(Symbol) M(Registration) M(Nav) M(Crew) M(Frame) M(Reactor) M(Engine) M(Modules)
                 M(Mounts) M(Cargo) M(Cooldown) M(Fuel))
READER(ContractPayment, M(OnAccepted) M(OnFulfilled))
READER(ContractDeliverGood, M(TradeSymbol) M(DestinationSymbol) M(UnitsRequired) M(UnitsFulfilled))
READER(ContractTerms, M(Deadline) M(Payment) M(Deliver))
READER(Contract, MK(ID, "id") M(FactionSymbol) M(Type) M(Terms) M(Accepted) M(Fulfilled)
                     M(Expiration) M(DeadlineToAccept))
READER(TradeGood, M(Symbol) M(Name))
READER(MarketTransaction, M(WaypointSymbol) M(ShipSymbol) M(TradeSymbol) M(Type) M(Units)
                              M(PricePerUnit) M(TotalPrice) M(Timestamp))
READER(MarketTradeGood,
       M(Symbol) M(Type) M(TradeVolume) M(Supply) M(Activity) M(PurchasePrice) M(SellPrice))
READER(Market, M(Symbol) M(Exports) M(Imports) M(Exchange) M(Transactions) M(TradeGoods))
READER(ShipyardShipType, M(Type))
READER(ShipyardTransaction,
       M(WaypointSymbol) M(ShipSymbol) M(ShipType) M(AgentSymbol) M(Price) M(Timestamp))
READER(ShipyardShipCrew, M(Required) M(Capacity))
READER(ShipyardShip, M(Type) M(Name) M(Supply) M(Activity) M(PurchasePrice) M(Frame) M(Reactor)
                         M(Engine) M(Modules) M(Mounts) M(Crew))
READER(Shipyard, M(Symbol) M(ShipTypes) M(Transactions) M(Ships) M(ModificationsFee))
READER(WaypointSymbolRef, M(Symbol))
READER(WaypointTrait, M(Symbol) M(Name))
READER(Chart, M(WaypointSymbol) M(SubmittedBy) M(SubmittedOn))
READER(Waypoint, M(Symbol) M(Type) M(SystemSymbol) M(X) M(Y) M(Orbitals) M(Orbits) M(Faction)
                     M(Traits) M(Modifiers) M(Chart) M(IsUnderConstruction))
READER(SurveyDeposit, M(Symbol))
READER(Survey, M(Signature) M(Symbol) M(Deposits) M(Expiration) M(Size))
READER(ExtractionYield, M(Symbol) M(Units))
READER(Extraction, M(ShipSymbol) M(Yield))
READER(FactionTrait, M(Symbol) M(Name))
READER(Faction, M(Symbol) M(Name) M(Headquarters) M(Traits) M(IsRecruiting))
READER(AgentContractData, M(Agent) M(Contract))
READER(DeliverContractData, M(Contract) M(Cargo))
READER(PurchaseShipData, M(Agent) M(Ship) M(Transaction))
READER(NavData, M(Nav))
READER(NavFuelData, M(Nav) M(Fuel))
READER(ExtractionData, M(Extraction) M(Cooldown) M(Cargo))
READER(CargoData, M(Cargo))
READER(TradeData, M(Agent) M(Cargo) M(Transaction))
READER(RefuelData, M(Agent) M(Fuel) M(Transaction) M(Cargo))
READER(SiphonData, M(Siphon) M(Cooldown) M(Cargo))
READER(SurveyData, M(Cooldown) M(Surveys))
READER(RegisterData, M(Token) M(Agent) M(Faction) M(Contract) M(Ships))

#undef READER
#undef M
#undef MK

}  // namespace

template <class T>
core::Result<T> Decode(std::string_view json_text) {
  // Runs on the raw text before any tree is built, so a body nested too deeply is refused without
  // reaching the parser.
  if (auto depth = core::CheckJSONDepth(json_text); !depth) return core::Fail(depth.error());
  // With exceptions off, malformed text comes back as a discarded value, tested next.
  Json j = Json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return core::Fail("invalid JSON");
  T out{};
  try {
    Read(j, out);
  } catch (const DecodeFailure& f) {
    // A root of the wrong type has no path, so its reason stands alone without a leading colon.
    return core::Fail(f.Path.empty() ? f.Reason : fmt::format("{}: {}", f.Path, f.Reason));
  } catch (const Json::exception& e) {
    // An exception from the JSON library also becomes an error result, but carries no member path.
    return core::Fail(e.what());
  }
  return out;
}

// The body of Decode is visible only here, so each answer shape must be instantiated below; one
// left out shows up as a link error. Operations with the same shape share an entry.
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
