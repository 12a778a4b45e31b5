// What every route of the server hands back: an HTTP status, the JSON body and, for
// refusals, the error code (kept beside the body for the statistics).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace sim {

using Json = nlohmann::json;

struct Answer {
  int status = 200;
  Json body;
  int code = 0;  // the refusal's error code; 0 for a success

  bool ok() const { return code == 0; }
};

// {"data": data}
Answer Ok(Json data, int status = 200);
// {"data": data, "meta": {"total", "page", "limit"}}
Answer Page(Json data, size_t total, int page, int limit);

// {"error": {"code", "message", "data"}}. The body is guaranteed to contain none of
// the digit runs 4102, 4107, 4204, 4214 and 4236 except as its own code: a message
// or datum that would break this is reduced (digits removed, data dropped).
Answer Refuse(int status, int code, std::string message, Json data = Json::object());

// Whether `text` contains one of the recognised codes other than `own_code`.
bool MentionsForeignCode(const std::string& text, int own_code);

// The smallest n ≥ value whose decimal digits contain no recognised code, so that a
// count of seconds can be reported without being mistaken for one.
long long WithoutCodeDigits(long long value);

}  // namespace sim
