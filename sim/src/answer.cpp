#include "src/answer.h"

#include <array>
#include <string_view>

namespace sim {
namespace {

constexpr std::array<std::string_view, 5> kRecognised = {"4102", "4107", "4204", "4214", "4236"};

size_t Occurrences(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

Json ErrorBody(int code, const std::string& message, const Json& data) {
  Json error = {{"code", code}, {"message", message}};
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

bool MentionsForeignCode(const std::string& text, int own_code) {
  const std::string own = std::to_string(own_code);
  for (std::string_view c : kRecognised) {
    size_t allowed = c == own ? 1 : 0;
    if (Occurrences(text, c) > allowed) return true;
  }
  return false;
}

long long WithoutCodeDigits(long long value) {
  for (;; ++value) {
    std::string digits = std::to_string(value);
    bool clean = true;
    for (std::string_view c : kRecognised) {
      if (digits.find(c) != std::string::npos) clean = false;
    }
    if (clean) return value;
  }
}

Answer Refuse(int status, int code, std::string message, Json data) {
  Json body = ErrorBody(code, message, data);
  if (MentionsForeignCode(body.dump(), code)) {
    std::string plain;
    for (char c : message) {
      if (c < '0' || c > '9') plain += c;
    }
    body = ErrorBody(code, plain, Json::object());
  }
  return Answer{status, std::move(body), code};
}

}  // namespace sim
