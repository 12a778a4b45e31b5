// The start-up reset check. The game resets its universe from time to time and
// publishes the current universe's reset date in a status document at the root of its
// API. Before anything talks to the game, the stored date is compared with the
// game's; on a change every per-universe table is emptied in one transaction, while
// the learned route values and the episodes survive. While the game reports a reset
// in progress, the check waits with growing pauses, up to a limit.
//
// The functions here hold no shared state and may be called from any thread.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <string_view>

#include "api/call_counter.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/retry.h"
#include "db/database.h"
#include "obs/log.h"

namespace reset {

using namespace std::chrono_literals;

// The game answered that its universe is being reset (error code 3100).
extern const core::Error kErrUniverseResetting;

// The per-universe tables, in the order the wipe empties them.
inline constexpr const char* kPerUniverseTables[] = {
    "sync_log",      "rescue_queue", "trade_history", "surveys",      "price_history",
    "market_prices", "waypoints",    "ships",         "agent_tokens", "market_model",
};

inline constexpr core::Duration kStatusFetchTimeout = 10s;

// What the status document says.
struct ServerStatus {
  std::string ResetDate;  // compared as exact text
  std::string NextReset;  // the next scheduled reset, RFC 3339; empty when not given
};

// Fetches the status document with an unauthenticated GET of `base_url`, bounded by
// `timeout`. Only the body decides: an error document with code 3100 gives
// kErrUniverseResetting, another code "API error <code>: <message>". Other errors:
// "create request: ...", "fetch server status: ...", "parse server status: ...",
// "server status missing resetDate field". A request that got no answer, an answer
// whose body is not JSON (cut off on its way), and an answer with status 5xx or 429
// that is not the reset in progress, fail marked transient (core::IsTransient). Each
// fetch is counted in `counter`, when given, under kStatusReadOperation with the
// answer's status (api::kNoAnswer without one): the document carries no token and
// bypasses the dispatcher, but the metrics see every read of it.
core::Result<ServerStatus> FetchServerStatus(std::stop_token stop, const std::string& base_url,
                                             core::Duration timeout = kStatusFetchTimeout,
                                             api::CallCounter* counter = nullptr);

// The name status reads are counted under.
inline constexpr std::string_view kStatusReadOperation = "get_status";

// Reads a status document's body, with FetchServerStatus's errors other than the
// request's own.
core::Result<ServerStatus> DecodeServerStatus(std::string_view body);

// The game's current reset date (the status fetch's errors unchanged).
core::Result<std::string> FetchServerResetDate(std::stop_token stop, const std::string& base_url);

// The stored reset date; db::kErrNoRows when none has been recorded.
core::Result<std::string> ReadStoredResetDate(std::stop_token stop, db::DBTX& db);

// Go-style duration text: "10s", "1m20s", "2m0s", "10m0s", "1.5s", "250ms", "0s".
std::string DurationText(core::Duration d);

struct ResetCheckLimits {
  core::Duration FirstBackoff = 10s;  // doubled after every fetch...
  core::Duration MaxBackoff = 120s;   // ...up to this
  core::Duration GiveUpAfter = 600s;
  core::Duration FetchTimeout = kStatusFetchTimeout;
  // The first fetch is tried again after a failure that says nothing about the date:
  // no answer, or a 5xx or 429 answer that is not the reset in progress.
  core::RetryPolicy Retry;
};

// What the start-up check found.
struct ResetCheck {
  bool Wiped = false;     // the per-universe tables were emptied
  std::string ResetDate;  // the game's reset date as the check read it
};

class ResetChecker {
 public:
  // Status reads are counted in `counter` when given.
  explicit ResetChecker(core::Clock& clock, obs::Logger log = obs::Default(),
                        ResetCheckLimits limits = {}, api::CallCounter* counter = nullptr);

  // Compares the game's reset date with the stored one and wipes the per-universe
  // tables when it changed, or when a reset the game reported as in progress has
  // completed. Says whether this call wiped them, and the game's date it read, which
  // the rest of start-up uses rather than reading the status document again. A first
  // run only records the date. Waits (on the clock) end early with the stop signal's
  // error.
  core::Result<ResetCheck> CheckAndCleanupReset(std::stop_token stop, db::Database& database,
                                                const std::string& base_url);

 private:
  core::Result<void> Wipe(std::stop_token stop, db::Database& database,
                          const std::string& new_date);

  core::Clock& clock_;
  const obs::Logger log_;
  const ResetCheckLimits limits_;
  api::CallCounter* const counter_;
};

// The start-up check with the system's logger and limits, waiting on `clock`.
core::Result<ResetCheck> CheckAndCleanupReset(std::stop_token stop, core::Clock& clock,
                                              db::Database& database, const std::string& base_url);

}  // namespace reset
