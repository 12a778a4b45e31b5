// Helpers shared by the files that make up the Game (game.cpp and game_*.cpp):
// reading a request body, the common refusals, paging and the few rules more than
// one family needs. Nothing outside the Game includes this header.
#pragma once

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time_text.h"
#include "src/answer.h"
#include "src/codes.h"
#include "src/game.h"
#include "src/state.h"
#include "src/universe.h"

namespace sim::game_helpers {

// Answers carry times to the millisecond; the state keeps exactly what it shows, so
// that a ship is there at the very instant its answer said it would arrive.
inline TimePoint ToMillis(TimePoint t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

// Midnight (UTC) at the start of a YYYY-MM-DD date; the epoch for a malformed one.
inline TimePoint DateStart(const std::string& date) {
  auto t = core::ParseRFC3339(date + "T00:00:00Z");
  return t ? *t : TimePoint{};
}

inline std::optional<std::string> StringMember(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A positive integer member; absent gives nullopt, present but invalid gives 0.
inline std::optional<int> PositiveInt(const Json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (!it->is_number_integer()) return 0;
  long long v = it->get<long long>();
  if (v < 1 || v > 1000000000) return 0;
  return static_cast<int>(v);
}

inline std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

inline Answer Unauthorized() {
  return Refuse(401, code::kUnknownToken, "agent token is not recognised");
}

inline Answer BadRequest(std::string message) {
  return Refuse(400, code::kBadRequest, std::move(message));
}

// The page `p` of `items`; `total` is set to the number of items.
template <class T>
Json PageOf(const std::vector<T>& items, Paging p, size_t& total) {
  total = items.size();
  Json out = Json::array();
  size_t first = static_cast<size_t>(p.Page - 1) * static_cast<size_t>(p.Limit);
  for (size_t i = first; i < items.size() && i < first + static_cast<size_t>(p.Limit); ++i) {
    out.push_back(items[i]);
  }
  return out;
}

// FNV-1a of `text`: a stable seed for draws that must not depend on the game's stream.
inline uint64_t Fnv(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (char ch : text) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ULL;
  }
  return h;
}

// Extraction rules the contracts draw on too (game_extraction.cpp).
bool IsAsteroid(const Waypoint& w);
// What the ground of an asteroid yields, from its deposit traits; goods are indices
// into GoodCatalog().
std::vector<int> DepositsAt(const Waypoint& w);

}  // namespace sim::game_helpers
