// What every route of the server hands back: an HTTP status, the JSON body and, for
// refusals, the error code (kept beside the body for the statistics).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace sim {

using Json = nlohmann::json;

struct Answer {
  int Status = 200;
  Json Body;
  int Code = 0;  // the refusal's error code; 0 for a success

  bool Ok() const { return Code == 0; }
};

// {"data": data}
Answer Ok(Json data, int status = 200);
// {"data": data, "meta": {"total", "page", "limit"}}
Answer Page(Json data, size_t total, int page, int limit);

// {"error": {"code", "message", "data"}}; "data" only when there is some. The message
// and data are sent as given.
Answer Refuse(int status, int code, std::string message, Json data = Json::object());

}  // namespace sim
