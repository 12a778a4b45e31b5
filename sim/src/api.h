// The HTTP face of the game, independent of any server library: it takes one parsed
// request and returns the status, headers and JSON text to send back. It routes the
// request, checks the bearer token, applies the rate limit, calls the game and
// counts the outcome. One route table (api.cpp) holds every route: the game's under
// /v2 and the control routes under /_sim, which answer loopback clients only.
//
// Thread-safe: Handle may run on many threads at once.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "src/game.h"
#include "src/rate_limiter.h"
#include "src/rng.h"
#include "src/stats.h"

namespace sim {

struct ApiRequest {
  std::string Method;  // GET, POST, PATCH, ...
  std::string Path;    // decoded, without the query
  std::multimap<std::string, std::string> Query;
  std::string Authorization;  // the Authorization header, empty when absent
  std::string Body;
  bool FromLoopback = true;
};

struct ApiResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;  // JSON text
  int DelayMs = 0;   // answer only after this long
  int HangMs = -1;   // at or above 0: send nothing, and close the connection after this long
};

// How a faulted call goes wrong.
enum class FaultMode {
  kStatus,           // answered with an error status, never reaching the game
  kMalformed,        // answered 200 with half a JSON body, never reaching the game
  kHang,             // no answer; the connection is shut after a while
  kPerformThenDrop,  // the game performs the call, then the connection is shut unanswered
  kSlow,             // the game performs the call, and its answer comes after a while
};

// A fault aimed at one route: it strikes the next `remaining` game calls whose method
// and path match, then does nothing more.
struct FaultRule {
  std::string Method;  // "POST", or "*" for every method
  std::string Path;    // a path pattern; see PathMatches
  int Remaining = 0;
  FaultMode Mode = FaultMode::kStatus;
  int Status = 0;  // kStatus: the HTTP status answered
  int HangMs = 0;  // kHang: how long before the connection is shut
};

// Whether `path` matches `pattern`. Both are split at "/" (empty segments ignored);
// a pattern segment "*" matches any one segment, a final "**" any number of further
// segments (none included), and every other segment only itself:
// "/v2/my/ships/*/purchase" matches "/v2/my/ships/AB-1/purchase", "/v2/my/**" every
// path under "/v2/my".
bool PathMatches(std::string_view pattern, std::string_view path);

// What /_sim/faults sets: the share of game calls answered with one of `statuses`,
// with a cut-off success body, or not at all; a delay for every game call; and the
// rules aimed at particular routes, which take precedence over the shares.
struct Faults {
  double Rate = 0.0;
  std::vector<int> Statuses;
  double MalformedRate = 0.0;
  int DelayMs = 0;
  double HangRate = 0.0;
  int HangMs = 2000;
  std::vector<FaultRule> Rules;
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
    std::string Route;  // pattern used for the statistics
    sim::Answer Answer;
    std::vector<std::pair<std::string, std::string>> Headers;
  };

  // One row of the route table and one call it handles; defined in api.cpp.
  struct RouteDef;
  struct Call;

  // Every route, in the order they are matched.
  static const std::vector<RouteDef>& RouteTable();
  Routed Route(const ApiRequest& request);

  // The control routes' answers drawn from the server's own state.
  Json SimStats();
  Answer ShowFaults() EXCLUDES(faults_mu_);
  // Body: the whole new setting (see the README); a malformed one changes nothing.
  Answer SetFaults(const Json& body) EXCLUDES(faults_mu_);
  // The answer a faulted call gets instead of the game's (kPerformThenDrop: the
  // dropped connection alone).
  static ApiResponse FaultAnswer(FaultMode mode, int status, int hang_ms);

  Game& game_;
  RateLimiter& limiter_;
  Stats& stats_;
  core::Clock& clock_;
  core::Mutex faults_mu_;
  Faults faults_ GUARDED_BY(faults_mu_);
  Rng fault_rng_ GUARDED_BY(faults_mu_);  // faults draw apart from the game
  const core::TimePoint started_;
};

}  // namespace sim
