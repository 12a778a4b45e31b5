// The error codes of kosmara-sim's refusals, sent as the integer member error.code
// of every refusal body.
#pragma once

namespace sim::code {

// Requests the server cannot make sense of.
inline constexpr int kBadRequest = 4000;
inline constexpr int kBadPaging = 4001;
inline constexpr int kNotFound = 4040;
inline constexpr int kMethodNotAllowed = 4050;

// Tokens and registration.
inline constexpr int kMissingToken = 4100;
inline constexpr int kUnknownToken = 4101;
inline constexpr int kBadAccountToken = 4103;
inline constexpr int kSymbolTaken = 4111;
inline constexpr int kBadSymbol = 4112;
inline constexpr int kUnknownFaction = 4113;
inline constexpr int kTooManyAgents = 4119;

// Things that do not exist.
inline constexpr int kShipNotFound = 4141;
inline constexpr int kWaypointNotFound = 4142;
inline constexpr int kSystemNotFound = 4143;
inline constexpr int kMarketNotFound = 4144;
inline constexpr int kContractNotFound = 4145;

// Navigation. Halcyra relies on 4204, 4214 and 4236.
inline constexpr int kNotEnoughFuel = 4203;
inline constexpr int kAlreadyAtDestination = 4204;
inline constexpr int kInTransit = 4214;
inline constexpr int kBadFlightMode = 4215;
inline constexpr int kNotInOrbit = 4236;
inline constexpr int kNotDocked = 4244;

// Fuel, cargo and trade.
inline constexpr int kNoFuelHere = 4250;
inline constexpr int kTankOverflow = 4251;
inline constexpr int kCargoFull = 4228;
inline constexpr int kNotEnoughCargo = 4219;
inline constexpr int kNotEnoughCredits = 4600;
inline constexpr int kNotTradedHere = 4601;
inline constexpr int kOverTradeVolume = 4602;

// Extraction. A cooldown refusal is 409 with kBadRequest and data.cooldown.
inline constexpr int kCannotExtractHere = 4205;
inline constexpr int kSurveyInvalid = 4221;
inline constexpr int kMissingMount = 4240;

// Contracts.
inline constexpr int kContractNotAccepted = 4501;
inline constexpr int kContractAlreadyAccepted = 4502;
inline constexpr int kContractExpired = 4503;
inline constexpr int kContractFulfilled = 4504;
inline constexpr int kNotAtDestination = 4508;
inline constexpr int kWrongGood = 4509;
inline constexpr int kTooManyUnits = 4510;
inline constexpr int kContractIncomplete = 4511;

// Shipyards.
inline constexpr int kShipyardNotFound = 4146;
inline constexpr int kShipTypeNotOffered = 4247;
inline constexpr int kNoShipAtShipyard = 4248;
inline constexpr int kFleetFull = 4249;

// Resets. Halcyra relies on 4107 and 3100.
inline constexpr int kResetting = 3100;
inline constexpr int kTokenFromEarlierUniverse = 4107;

// Pacing and faults of the server itself.
inline constexpr int kRateLimited = 4290;
inline constexpr int kInternal = 5000;

}  // namespace sim::code
