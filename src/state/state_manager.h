// StateManager: the process-wide registry of paused ships, and the loop that
// periodically re-synchronises the fleet's state with the game. Every ship runner
// asks IsShipPaused at the top of each pass and stops once its ship is paused. Pauses
// live only in memory: a restart of the process clears them all.
//
// Thread-safe: PauseShip and IsShipPaused may be called from any thread; lookups
// share the lock, a pause takes it exclusively. RunPeriodicSync runs on a thread of
// its own until its stop signal fires.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "obs/log.h"
#include "validation/validation.h"

namespace state {

// One synchronisation run: whether it found anything to mend. It does its own locking
// and should end early when the stop signal fires.
using SyncFunc = std::function<core::Result<bool>(std::stop_token)>;

class StateManager final : public validation::ShipPauser {
 public:
  static constexpr core::Duration kSyncInterval = std::chrono::minutes(5);
  // A sync that finds nothing doubles the wait before the next, up to this.
  static constexpr core::Duration kMaxSyncInterval = std::chrono::minutes(30);

  explicit StateManager(core::Clock& clock, obs::Logger log = obs::Default());

  // Enters the ship's pause, or replaces the reason of an existing one.
  void PauseShip(const std::string& ship_symbol, const std::string& reason) override EXCLUDES(mu_);
  // Lifts the ship's pause, if any. Nothing in the running system lifts pauses today;
  // this is for operators and tests.
  void UnpauseShip(const std::string& ship_symbol) EXCLUDES(mu_);
  // (paused, reason); the reason is empty when the ship is not paused.
  std::pair<bool, std::string> IsShipPaused(const std::string& ship_symbol) const EXCLUDES(mu_);

  // Runs `sync` until `stop` fires, the first time kSyncInterval after the call. After a
  // run that found something to mend (or failed: it is logged) the next comes
  // kSyncInterval later; after one that found nothing the wait doubles, up to
  // kMaxSyncInterval.
  void RunPeriodicSync(std::stop_token stop, SyncFunc sync);

 private:
  // Constant after construction.
  core::Clock& clock_;
  const obs::Logger log_;

  // State below is protected by mu_.
  mutable core::SharedMutex mu_;
  std::map<std::string, std::string> paused_ GUARDED_BY(mu_);  // ship symbol -> reason
};

}  // namespace state
