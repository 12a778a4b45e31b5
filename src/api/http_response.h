// HTTPResponse: one answer of the game service as the transport received it. The
// whole body has been read into Body and stays readable for every later reader (the
// dispatcher searches it for token-invalidation codes, the ship runner for refusal
// codes). Immutable once built; share it as HTTPResponsePtr.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace api {

struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;  // status line text, such as "400 Bad Request"
  std::string Method;  // of the request that got this answer
  std::string URL;
  std::vector<std::pair<std::string, std::string>> Headers;  // in the order received
  std::string Body;

  // The first header of that name, compared without regard to case.
  std::optional<std::string_view> Header(std::string_view name) const {
    for (const auto& [key, value] : Headers) {
      if (key.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i) {
        same = Lower(key[i]) == Lower(name[i]);
      }
      if (same) return std::string_view(value);
    }
    return std::nullopt;
  }

 private:
  static char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
};

using HTTPResponsePtr = std::shared_ptr<const HTTPResponse>;

}  // namespace api
