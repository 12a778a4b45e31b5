// Reading the game's refusals. A refusal is an answer without the operation's success
// record whose body says why in an error object: {"error":{"code":4204,"message":...,
// "data":{...}}}. The code is read from the integer `error.code` member; only a body
// that has none (not JSON, JSON nested too deep to read, or JSON without it) is
// searched for the code's digits, so a message, a symbol or a figure that merely
// contains those digits is never taken for the refusal.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"

namespace api {

// The refusal codes the system acts on.
inline constexpr int kCodeCooldown = 4000;      // the reactor is still cooling down
inline constexpr int kCodeTokenReset = 4102;    // the agent token belongs to an old universe
inline constexpr int kCodeTokenInvalid = 4107;  // the agent token was invalidated
inline constexpr int kCodeAlreadyThere = 4204;  // navigation to the waypoint the ship is at
inline constexpr int kCodeInTransit = 4214;     // the ship is still travelling
inline constexpr int kCodeNotInOrbit = 4236;    // navigation while docked
inline constexpr int kCodeCargoFull = 4228;     // no room left in the hold

// The body's integer error.code, or nothing when it has none.
std::optional<int64_t> RefusalCode(std::string_view body);

// Whether the body carries refusal `code`: its error.code when it has one, else the
// code's digits anywhere in the text.
bool HasRefusalCode(std::string_view body, int code);

// The seconds named by "secondsToArrival": the integer error.data.secondsToArrival
// when the body has it, else the first run of digits after the key anywhere in the
// text. Nothing when neither reads as a number of seconds.
std::optional<int64_t> SecondsToArrival(std::string_view body);

// The game's answer to an extraction, survey or siphon while the reactor cools down.
struct CooldownRefusal {
  core::TimePoint Expiration;
  int64_t RemainingSeconds = 0;
};

// Reads a cooldown refusal: status 409, error.code 4000 and an expiry in
// error.data.cooldown. Any other answer is an error saying why it is not one; a member
// of the wrong type or an expiry that does not parse fails the read.
core::Result<CooldownRefusal> ReadCooldownRefusal(int status, std::string_view body);

}  // namespace api
