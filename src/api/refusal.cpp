/*
 * Picks a refusal code, an arrival time or a cooldown out of an error body. The first two read
 * leniently: IntegerAt walks the parsed JSON, and if it finds no integer the raw text is searched
 * instead. ReadCooldownRefusal is strict and has no text search, so a body it can't parse is an
 * error. All the readers check nesting depth before they parse.
 */
#include "api/refusal.h"

#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

#include "core/json_depth.h"
#include "core/time_text.h"

namespace api {
namespace {

// The integer at `path` in the body, when the body is JSON and every step exists.
std::optional<int64_t> IntegerAt(std::string_view body, std::initializer_list<const char*> path) {
  // The depth check has to come before the parse, so that a body nested past the limit never
  // reaches the parser.
  if (!core::CheckJSONDepth(body)) return std::nullopt;
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::nullopt;
  const nlohmann::json* at = &doc;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  // Text such as "4204" and a fraction such as 4204.0 are not integers here, so callers fall back
  // to their text search.
  if (!at->is_number_integer()) return std::nullopt;
  return at->get<int64_t>();
}

}  // namespace

std::optional<int64_t> RefusalCode(std::string_view body) { return IntegerAt(body, {"error", "code"}); }

bool HasRefusalCode(std::string_view body, int code) {
  if (auto read = RefusalCode(body)) return *read == code;
  // This is a plain substring match: looking for 4204 also matches "42040".
  return body.find(std::to_string(code)) != std::string_view::npos;
}

std::optional<int64_t> SecondsToArrival(std::string_view body) {
  if (auto read = IntegerAt(body, {"error", "data", "secondsToArrival"})) {
    // Returning here keeps a member of -5 from reaching the text search below, which would skip
    // the minus sign and read 5.
    if (*read < 0) return std::nullopt;
    return read;
  }
  size_t key = body.find("secondsToArrival");
  if (key == std::string_view::npos) return std::nullopt;
  size_t first = body.find_first_of("0123456789", key);
  if (first == std::string_view::npos) return std::nullopt;
  size_t last = body.find_first_not_of("0123456789", first);
  // For "secondsToArrival": 12 left, first is at the 1 and last at the space after the 2, giving
  // "12". When the digits run to the end of the body, last is npos and substr takes the rest.
  std::string_view digits = body.substr(first, last == std::string_view::npos ? last : last - first);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
  // A run of digits too large for int64_t yields nothing rather than a clipped number.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return seconds;
}

core::Result<CooldownRefusal> ReadCooldownRefusal(int status, std::string_view body) {
  if (status != 409) return core::Fail(core::Errorf("not a 409 response (status {})", status));
  int64_t code = 0;
  CooldownRefusal refusal;
  if (auto depth = core::CheckJSONDepth(body); !depth) {
    return core::Fail(core::Wrap(depth.error(), "parse cooldown error response"));
  }
  // Members that are absent stay empty; a member of the wrong type fails the read.
  try {
    const auto doc = nlohmann::json::parse(body);
    // Returns null for a member that is absent or JSON null. A parent that is not an object
    // throws, and the catch below turns that into a failed read.
    const auto member = [](const nlohmann::json& obj, const char* key) -> const nlohmann::json* {
      if (!obj.is_object()) {
        throw nlohmann::json::type_error::create(302, "expected an object", nullptr);
      }
      auto it = obj.find(key);
      return it == obj.end() || it->is_null() ? nullptr : &*it;
    };
    if (const auto* error = member(doc, "error")) {
      if (const auto* c = member(*error, "code")) code = c->get<int64_t>();
      const auto* data = member(*error, "data");
      if (const auto* cooldown = data ? member(*data, "cooldown") : nullptr) {
        if (const auto* r = member(*cooldown, "remainingSeconds")) {
          refusal.RemainingSeconds = r->get<int64_t>();
        }
        if (const auto* e = member(*cooldown, "expiration")) {
          auto parsed = core::ParseRFC3339(e->get<std::string>());
          if (!parsed)
            return core::Fail(core::Wrap(parsed.error(), "parse cooldown error response"));
          refusal.Expiration = *parsed;
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Wrap(core::Error(e.what()), "parse cooldown error response"));
  }
  // A default TimePoint means no expiry was read, so code 4000 alone is not enough. A missing
  // remainingSeconds is accepted and stays 0.
  if (code == kCodeCooldown && refusal.Expiration != core::TimePoint{}) return refusal;
  return core::Fail(core::Errorf("conflict error code {}", code));
}

}  // namespace api
