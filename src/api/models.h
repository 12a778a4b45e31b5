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
  int Total = 0;
  int Page = 0;
  int Limit = 0;
};

struct Agent {
  std::optional<std::string> AccountID;
  std::string Symbol;
  std::string Headquarters;
  int64_t Credits = 0;
  std::string StartingFaction;
  int ShipCount = 0;
};

struct ShipRegistration {
  std::string Name;
  std::string FactionSymbol;
  std::string Role;
};

struct ShipNavRouteWaypoint {
  std::string Symbol;
  std::string Type;
  std::string SystemSymbol;
  int X = 0;
  int Y = 0;
};

struct ShipNavRoute {
  ShipNavRouteWaypoint Destination;
  ShipNavRouteWaypoint Origin;
  core::TimePoint DepartureTime{};
  core::TimePoint Arrival{};
};

struct ShipNav {
  std::string SystemSymbol;
  std::string WaypointSymbol;
  ShipNavRoute Route;
  std::string Status;      // "DOCKED", "IN_ORBIT", "IN_TRANSIT"
  std::string FlightMode;  // "CRUISE", ...
};

struct ShipCrew {
  int Current = 0;
  int Required = 0;
  int Capacity = 0;
  int Morale = 0;
  int Wages = 0;
  std::string Rotation;
};

struct ShipFrame {
  std::string Symbol;
  std::string Name;
  double Condition = 0;
  double Integrity = 0;
  double Quality = 0;
  int ModuleSlots = 0;
  int MountingPoints = 0;
  int FuelCapacity = 0;
};

struct ShipReactor {
  std::string Symbol;
  std::string Name;
  double Condition = 0;
  double Integrity = 0;
  double Quality = 0;
  int PowerOutput = 0;
};

struct ShipEngine {
  std::string Symbol;
  std::string Name;
  double Condition = 0;
  double Integrity = 0;
  double Quality = 0;
  int Speed = 0;
};

struct ShipModule {
  std::string Symbol;
  std::string Name;
  std::optional<int> Capacity;
  std::optional<int> Range;
};

struct ShipMount {
  std::string Symbol;
  std::string Name;
  std::optional<int> Strength;
  std::optional<std::vector<std::string>> Deposits;
};

struct ShipCargoItem {
  std::string Symbol;
  std::string Name;
  int Units = 0;
};

struct ShipCargo {
  int Capacity = 0;
  int Units = 0;
  std::vector<ShipCargoItem> Inventory;
};

struct Cooldown {
  std::string ShipSymbol;
  int TotalSeconds = 0;
  int RemainingSeconds = 0;
  std::optional<core::TimePoint> Expiration;  // only while a cooldown runs
};

struct ShipFuelConsumed {
  int Amount = 0;
  core::TimePoint Timestamp{};
};

struct ShipFuel {
  int Current = 0;
  int Capacity = 0;
  std::optional<ShipFuelConsumed> Consumed;
};

struct Ship {
  std::string Symbol;
  ShipRegistration Registration;
  ShipNav Nav;
  ShipCrew Crew;
  ShipFrame Frame;
  ShipReactor Reactor;
  ShipEngine Engine;
  std::vector<ShipModule> Modules;
  std::vector<ShipMount> Mounts;
  ShipCargo Cargo;
  api::Cooldown Cooldown;
  ShipFuel Fuel;
};

struct ContractPayment {
  int64_t OnAccepted = 0;
  int64_t OnFulfilled = 0;
};

struct ContractDeliverGood {
  std::string TradeSymbol;
  std::string DestinationSymbol;
  int UnitsRequired = 0;
  int UnitsFulfilled = 0;
};

struct ContractTerms {
  core::TimePoint Deadline{};
  ContractPayment Payment;
  std::optional<std::vector<ContractDeliverGood>> Deliver;
};

struct Contract {
  std::string ID;
  std::string FactionSymbol;
  std::string Type;
  ContractTerms Terms;
  bool Accepted = false;
  bool Fulfilled = false;
  core::TimePoint Expiration{};
  std::optional<core::TimePoint> DeadlineToAccept;
};

struct TradeGood {
  std::string Symbol;
  std::string Name;
};

// A market purchase, sale or refuel.
struct MarketTransaction {
  std::string WaypointSymbol;
  std::string ShipSymbol;
  std::string TradeSymbol;
  std::string Type;  // "PURCHASE", "SELL"
  int Units = 0;
  int PricePerUnit = 0;
  int TotalPrice = 0;
  core::TimePoint Timestamp{};
};

struct MarketTradeGood {
  std::string Symbol;
  std::string Type;  // "EXPORT", "IMPORT", "EXCHANGE"
  int TradeVolume = 0;
  std::string Supply;
  std::optional<std::string> Activity;
  int PurchasePrice = 0;
  int SellPrice = 0;
};

struct Market {
  std::string Symbol;
  std::vector<TradeGood> Exports;
  std::vector<TradeGood> Imports;
  std::vector<TradeGood> Exchange;
  std::optional<std::vector<MarketTransaction>> Transactions;
  std::optional<std::vector<MarketTradeGood>> TradeGoods;  // only with a ship present
};

struct ShipyardShipType {
  std::string Type;
};

struct ShipyardTransaction {
  std::string WaypointSymbol;
  std::string ShipSymbol;
  std::string ShipType;
  std::string AgentSymbol;
  int64_t Price = 0;
  core::TimePoint Timestamp{};
};

struct ShipyardShipCrew {
  int Required = 0;
  int Capacity = 0;
};

struct ShipyardShip {
  std::string Type;
  std::string Name;
  std::string Supply;
  std::optional<std::string> Activity;
  int64_t PurchasePrice = 0;
  ShipFrame Frame;
  ShipReactor Reactor;
  ShipEngine Engine;
  std::vector<ShipModule> Modules;
  std::vector<ShipMount> Mounts;
  ShipyardShipCrew Crew;
};

struct Shipyard {
  std::string Symbol;
  std::vector<ShipyardShipType> ShipTypes;
  std::optional<std::vector<ShipyardTransaction>> Transactions;
  std::optional<std::vector<ShipyardShip>> Ships;  // only with a ship present
  int ModificationsFee = 0;
};

struct WaypointSymbolRef {
  std::string Symbol;
};

struct WaypointTrait {
  std::string Symbol;  // "MARKETPLACE", "SHIPYARD", "FUEL_STATION", ...
  std::string Name;
};

struct Chart {
  std::optional<std::string> WaypointSymbol;
  std::optional<std::string> SubmittedBy;
  std::optional<core::TimePoint> SubmittedOn;
};

struct Waypoint {
  std::string Symbol;
  std::string Type;
  std::string SystemSymbol;
  int X = 0;
  int Y = 0;
  std::vector<WaypointSymbolRef> Orbitals;
  std::optional<std::string> Orbits;
  std::optional<WaypointSymbolRef> Faction;
  std::vector<WaypointTrait> Traits;
  std::optional<std::vector<WaypointTrait>> Modifiers;
  std::optional<api::Chart> Chart;
  bool IsUnderConstruction = false;
};

struct SurveyDeposit {
  std::string Symbol;
};

struct Survey {
  std::string Signature;
  std::string Symbol;  // the surveyed waypoint
  std::vector<SurveyDeposit> Deposits;
  core::TimePoint Expiration{};
  std::string Size;
};

struct ExtractionYield {
  std::string Symbol;
  int Units = 0;
};

// What one extraction or siphon brought in.
struct Extraction {
  std::string ShipSymbol;
  ExtractionYield Yield;
};

struct FactionTrait {
  std::string Symbol;
  std::string Name;
};

struct Faction {
  std::string Symbol;
  std::string Name;
  std::optional<std::string> Headquarters;
  std::vector<FactionTrait> Traits;
  bool IsRecruiting = false;
};

// The payloads of the operations' answers (the member "data").
struct AgentContractData {  // AcceptContract, FulfillContract
  api::Agent Agent;
  api::Contract Contract;
};
struct DeliverContractData {
  api::Contract Contract;
  ShipCargo Cargo;
};
struct PurchaseShipData {
  api::Agent Agent;
  api::Ship Ship;
  ShipyardTransaction Transaction;
};
struct NavData {  // DockShip, OrbitShip
  ShipNav Nav;
};
struct NavFuelData {  // NavigateShip, PatchShipNav
  ShipNav Nav;
  ShipFuel Fuel;
};
struct ExtractionData {  // ExtractResources, ExtractResourcesWithSurvey
  api::Extraction Extraction;
  api::Cooldown Cooldown;
  ShipCargo Cargo;
};
struct CargoData {  // Jettison
  ShipCargo Cargo;
};
struct TradeData {  // PurchaseCargo, SellCargo
  api::Agent Agent;
  ShipCargo Cargo;
  MarketTransaction Transaction;
};
struct RefuelData {
  api::Agent Agent;
  ShipFuel Fuel;
  MarketTransaction Transaction;
  std::optional<ShipCargo> Cargo;
};
struct SiphonData {
  Extraction Siphon;
  api::Cooldown Cooldown;
  ShipCargo Cargo;
};
struct SurveyData {  // CreateSurvey
  api::Cooldown Cooldown;
  std::vector<Survey> Surveys;
};
struct RegisterData {
  std::string Token;
  api::Agent Agent;
  api::Faction Faction;
  api::Contract Contract;
  std::optional<std::vector<Ship>> Ships;
};

// A whole success answer: {"data": ...}, and for lists {"data": [...], "meta": ...}.
template <class T>
struct DataOf {
  T Data;
};
template <class T>
struct PageOf {
  std::vector<T> Data;
  api::Meta Meta;
};

// Decodes one success answer. Errors name the member that failed, for example
// `data.nav.route.arrival: parse time "soon": ...`. Defined for every answer shape of
// the client's operations.
template <class T>
core::Result<T> Decode(std::string_view json_text);

}  // namespace api
