// The game's answer records, as plain structs decoded from the JSON the game sends.
// Field names are the wire members' own names. Decoding is lenient about what is
// missing and strict about what is there: an absent (or null) member keeps its empty
// value, while a member of the wrong type, or a time that does not parse, fails the
// whole decode. Enumerated members (statuses, symbols, types) stay plain strings.
// Descriptions, module requirements and ship condition events are not read by
// anything in Halcyra and are not declared.
//
// Plain values: copy and share them freely; Decode is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"

namespace api {

struct Meta {
  int total = 0;
  int page = 0;
  int limit = 0;
};

struct Agent {
  std::optional<std::string> accountId;
  std::string symbol;
  std::string headquarters;
  int64_t credits = 0;
  std::string startingFaction;
  int shipCount = 0;
};

struct ShipRegistration {
  std::string name;
  std::string factionSymbol;
  std::string role;
};

struct ShipNavRouteWaypoint {
  std::string symbol;
  std::string type;
  std::string systemSymbol;
  int x = 0;
  int y = 0;
};

struct ShipNavRoute {
  ShipNavRouteWaypoint destination;
  ShipNavRouteWaypoint origin;
  core::TimePoint departureTime{};
  core::TimePoint arrival{};
};

struct ShipNav {
  std::string systemSymbol;
  std::string waypointSymbol;
  ShipNavRoute route;
  std::string status;      // "DOCKED", "IN_ORBIT", "IN_TRANSIT"
  std::string flightMode;  // "CRUISE", ...
};

struct ShipCrew {
  int current = 0;
  int required = 0;
  int capacity = 0;
  int morale = 0;
  int wages = 0;
  std::string rotation;
};

struct ShipFrame {
  std::string symbol;
  std::string name;
  double condition = 0;
  double integrity = 0;
  double quality = 0;
  int moduleSlots = 0;
  int mountingPoints = 0;
  int fuelCapacity = 0;
};

struct ShipReactor {
  std::string symbol;
  std::string name;
  double condition = 0;
  double integrity = 0;
  double quality = 0;
  int powerOutput = 0;
};

struct ShipEngine {
  std::string symbol;
  std::string name;
  double condition = 0;
  double integrity = 0;
  double quality = 0;
  int speed = 0;
};

struct ShipModule {
  std::string symbol;
  std::string name;
  std::optional<int> capacity;
  std::optional<int> range;
};

struct ShipMount {
  std::string symbol;
  std::string name;
  std::optional<int> strength;
  std::optional<std::vector<std::string>> deposits;
};

struct ShipCargoItem {
  std::string symbol;
  std::string name;
  int units = 0;
};

struct ShipCargo {
  int capacity = 0;
  int units = 0;
  std::vector<ShipCargoItem> inventory;
};

struct Cooldown {
  std::string shipSymbol;
  int totalSeconds = 0;
  int remainingSeconds = 0;
  std::optional<core::TimePoint> expiration;  // only while a cooldown runs
};

struct ShipFuelConsumed {
  int amount = 0;
  core::TimePoint timestamp{};
};

struct ShipFuel {
  int current = 0;
  int capacity = 0;
  std::optional<ShipFuelConsumed> consumed;
};

struct Ship {
  std::string symbol;
  ShipRegistration registration;
  ShipNav nav;
  ShipCrew crew;
  ShipFrame frame;
  ShipReactor reactor;
  ShipEngine engine;
  std::vector<ShipModule> modules;
  std::vector<ShipMount> mounts;
  ShipCargo cargo;
  Cooldown cooldown;
  ShipFuel fuel;
};

struct ContractPayment {
  int64_t onAccepted = 0;
  int64_t onFulfilled = 0;
};

struct ContractDeliverGood {
  std::string tradeSymbol;
  std::string destinationSymbol;
  int unitsRequired = 0;
  int unitsFulfilled = 0;
};

struct ContractTerms {
  core::TimePoint deadline{};
  ContractPayment payment;
  std::optional<std::vector<ContractDeliverGood>> deliver;
};

struct Contract {
  std::string id;
  std::string factionSymbol;
  std::string type;
  ContractTerms terms;
  bool accepted = false;
  bool fulfilled = false;
  core::TimePoint expiration{};
  std::optional<core::TimePoint> deadlineToAccept;
};

struct TradeGood {
  std::string symbol;
  std::string name;
};

// A market purchase, sale or refuel.
struct MarketTransaction {
  std::string waypointSymbol;
  std::string shipSymbol;
  std::string tradeSymbol;
  std::string type;  // "PURCHASE", "SELL"
  int units = 0;
  int pricePerUnit = 0;
  int totalPrice = 0;
  core::TimePoint timestamp{};
};

struct MarketTradeGood {
  std::string symbol;
  std::string type;  // "EXPORT", "IMPORT", "EXCHANGE"
  int tradeVolume = 0;
  std::string supply;
  std::optional<std::string> activity;
  int purchasePrice = 0;
  int sellPrice = 0;
};

struct Market {
  std::string symbol;
  std::vector<TradeGood> exports;
  std::vector<TradeGood> imports;
  std::vector<TradeGood> exchange;
  std::optional<std::vector<MarketTransaction>> transactions;
  std::optional<std::vector<MarketTradeGood>> tradeGoods;  // only with a ship present
};

struct ShipyardShipType {
  std::string type;
};

struct ShipyardTransaction {
  std::string waypointSymbol;
  std::string shipSymbol;
  std::string shipType;
  std::string agentSymbol;
  int64_t price = 0;
  core::TimePoint timestamp{};
};

struct ShipyardShipCrew {
  int required = 0;
  int capacity = 0;
};

struct ShipyardShip {
  std::string type;
  std::string name;
  std::string supply;
  std::optional<std::string> activity;
  int64_t purchasePrice = 0;
  ShipFrame frame;
  ShipReactor reactor;
  ShipEngine engine;
  std::vector<ShipModule> modules;
  std::vector<ShipMount> mounts;
  ShipyardShipCrew crew;
};

struct Shipyard {
  std::string symbol;
  std::vector<ShipyardShipType> shipTypes;
  std::optional<std::vector<ShipyardTransaction>> transactions;
  std::optional<std::vector<ShipyardShip>> ships;  // only with a ship present
  int modificationsFee = 0;
};

struct WaypointSymbolRef {
  std::string symbol;
};

struct WaypointTrait {
  std::string symbol;  // "MARKETPLACE", "SHIPYARD", "FUEL_STATION", ...
  std::string name;
};

struct Chart {
  std::optional<std::string> waypointSymbol;
  std::optional<std::string> submittedBy;
  std::optional<core::TimePoint> submittedOn;
};

struct Waypoint {
  std::string symbol;
  std::string type;
  std::string systemSymbol;
  int x = 0;
  int y = 0;
  std::vector<WaypointSymbolRef> orbitals;
  std::optional<std::string> orbits;
  std::optional<WaypointSymbolRef> faction;
  std::vector<WaypointTrait> traits;
  std::optional<std::vector<WaypointTrait>> modifiers;
  std::optional<Chart> chart;
  bool isUnderConstruction = false;
};

struct SurveyDeposit {
  std::string symbol;
};

struct Survey {
  std::string signature;
  std::string symbol;  // the surveyed waypoint
  std::vector<SurveyDeposit> deposits;
  core::TimePoint expiration{};
  std::string size;
};

struct ExtractionYield {
  std::string symbol;
  int units = 0;
};

// What one extraction or siphon brought in.
struct Extraction {
  std::string shipSymbol;
  ExtractionYield yield;
};

struct FactionTrait {
  std::string symbol;
  std::string name;
};

struct Faction {
  std::string symbol;
  std::string name;
  std::optional<std::string> headquarters;
  std::vector<FactionTrait> traits;
  bool isRecruiting = false;
};

// The payloads of the operations' answers (the member "data").
struct AgentContractData {  // AcceptContract, FulfillContract
  Agent agent;
  Contract contract;
};
struct DeliverContractData {
  Contract contract;
  ShipCargo cargo;
};
struct PurchaseShipData {
  Agent agent;
  Ship ship;
  ShipyardTransaction transaction;
};
struct NavData {  // DockShip, OrbitShip
  ShipNav nav;
};
struct NavFuelData {  // NavigateShip, PatchShipNav
  ShipNav nav;
  ShipFuel fuel;
};
struct ExtractionData {  // ExtractResources, ExtractResourcesWithSurvey
  Extraction extraction;
  Cooldown cooldown;
  ShipCargo cargo;
};
struct CargoData {  // Jettison
  ShipCargo cargo;
};
struct TradeData {  // PurchaseCargo, SellCargo
  Agent agent;
  ShipCargo cargo;
  MarketTransaction transaction;
};
struct RefuelData {
  Agent agent;
  ShipFuel fuel;
  MarketTransaction transaction;
  std::optional<ShipCargo> cargo;
};
struct SiphonData {
  Extraction siphon;
  Cooldown cooldown;
  ShipCargo cargo;
};
struct SurveyData {  // CreateSurvey
  Cooldown cooldown;
  std::vector<Survey> surveys;
};
struct RegisterData {
  std::string token;
  Agent agent;
  Faction faction;
  Contract contract;
  std::optional<std::vector<Ship>> ships;
};

// A whole success answer: {"data": ...}, and for lists {"data": [...], "meta": ...}.
template <class T>
struct DataOf {
  T data;
};
template <class T>
struct PageOf {
  std::vector<T> data;
  Meta meta;
};

// Decodes one success answer. Errors name the member that failed, for example
// `data.nav.route.arrival: parse time "soon": ...`. Defined for every answer shape of
// the client's operations.
template <class T>
core::Result<T> Decode(std::string_view json_text);

}  // namespace api
