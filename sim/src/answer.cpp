/*
 * Builds the answers that routes hand back: successes under "data" with code 0, refusals under
 * "error" with the code also set on the Answer, which makes its Ok() false.
 */
#include "src/answer.h"

namespace sim {
namespace {

Json ErrorBody(int code, const std::string& message, const Json& data) {
  Json error = {{"code", code}, {"message", message}};
  // A null, {} or [] counts as empty.
  if (!data.empty()) error["data"] = data;
  return Json{{"error", std::move(error)}};
}

}  // namespace

Answer Ok(Json data, int status) { return Answer{status, Json{{"data", std::move(data)}}, 0}; }

Answer Page(Json data, size_t total, int page, int limit) {
  Json body = {{"data", std::move(data)},
               {"meta", {{"total", total}, {"page", page}, {"limit", limit}}}};
  return Answer{200, std::move(body), 0};
}

Answer Refuse(int status, int code, std::string message, Json data) {
  return Answer{status, ErrorBody(code, message, data), code};
}

}  // namespace sim
