// The HTTP face of the game, independent of any server library: it takes one parsed
// request and returns the status, headers and JSON text to send back. It routes the
// request, checks the bearer token, applies the rate limit, calls the game and
// counts the outcome.
//
// Thread-safe: Handle may run on many threads at once.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "src/game.h"
#include "src/rate_limiter.h"
#include "src/stats.h"

namespace sim {

struct ApiRequest {
  std::string method;  // GET, POST, PATCH, ...
  std::string path;    // decoded, without the query
  std::multimap<std::string, std::string> query;
  std::string authorization;  // the Authorization header, empty when absent
  std::string body;
  bool from_loopback = true;
};

struct ApiResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // JSON text
};

class Api {
 public:
  Api(Game& game, RateLimiter& limiter, Stats& stats, core::Clock& clock);

  ApiResponse Handle(const ApiRequest& request);

  // A JSON answer for a request the server library refused before routing it
  // (malformed request line, oversized body, ...).
  static std::string ErrorText(int status);

 private:
  struct Routed {
    std::string route;  // pattern used for the statistics
    Answer answer;
    std::vector<std::pair<std::string, std::string>> headers;
  };

  Routed Route(const ApiRequest& request);
  Routed RouteMy(const ApiRequest& request, const std::vector<std::string>& parts,
                 const std::string& token);
  Routed RouteSystems(const ApiRequest& request, const std::vector<std::string>& parts,
                      const std::string& token);
  Json SimStats();

  Game& game_;
  RateLimiter& limiter_;
  Stats& stats_;
  core::Clock& clock_;
  const core::TimePoint started_;
};

}  // namespace sim
