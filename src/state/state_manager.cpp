/*
 * Keeps paused ships in a map under a reader-writer lock, and separately runs a sync loop that
 * touches neither and paces itself by what each run returns.
 */
#include "state/state_manager.h"

#include <algorithm>

namespace state {

StateManager::StateManager(core::Clock& clock, obs::Logger log)
    : clock_(clock), log_(std::move(log)) {}

void StateManager::PauseShip(const std::string& ship_symbol, const std::string& reason) {
  log_.Warn("pausing ship due to invalid state", {{"ship_id", ship_symbol}, {"reason", reason}});
  core::WriterLock lock(mu_);
  paused_[ship_symbol] = reason;
}

void StateManager::UnpauseShip(const std::string& ship_symbol) {
  // Set under the lock but used after its release, so lookups need not wait for the logging.
  // Erasing an unknown ship gives 0 and logs nothing.
  size_t removed;
  {
    core::WriterLock lock(mu_);
    removed = paused_.erase(ship_symbol);
  }
  if (removed > 0) log_.Info("ship unpaused", {{"ship_id", ship_symbol}});
}

std::pair<bool, std::string> StateManager::IsShipPaused(const std::string& ship_symbol) const {
  core::ReaderLock lock(mu_);
  auto it = paused_.find(ship_symbol);
  if (it == paused_.end()) return {false, ""};
  return {true, it->second};
}

void StateManager::RunPeriodicSync(std::stop_token stop, SyncFunc sync) {
  log_.Info("periodic state sync started", {{"interval", kSyncInterval}});
  core::Duration interval = kSyncInterval;
  // A false return is the only way out, so a stop during a sync takes effect once that sync
  // returns.
  while (clock_.SleepFor(stop, interval)) {
    log_.Info("periodic sync: fetching all ship states");
    auto result = sync(stop);
    if (!result) {
      log_.Error("periodic sync failed", {{"error", result.error()}});
      interval = kSyncInterval;
      continue;
    }
    // Successive quiet runs give 10, 20, then 30 minutes, the doubled 40 being cut to the maximum.
    interval = *result ? kSyncInterval : std::min(2 * interval, kMaxSyncInterval);
    log_.Info("periodic sync completed successfully", {{"found", *result}, {"next_in", interval}});
  }
  log_.Info("periodic state sync stopped");
}

}  // namespace state
