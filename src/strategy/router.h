// StrategyRouter: the one action provider behind every ship runner. It keeps the role
// of each ship and the strategy that serves each role, hands a runner's request for
// its next action to the strategy of the ship's role, and passes the runners' notices
// on to the strategies that hear notices (those that are also a notice::NoticeSink):
// where a ship now is goes to every such strategy, whatever the ship's role; a
// purchase, a sale, a change of the hold's fullness and a market read go only to the
// strategy of the ship's role. Other notices are not passed on. The router keeps the
// last listing of each ship's hold, and a ship that changes role has it passed on to
// its new role's strategy: what a contract run or a mining trip left aboard is known to
// the strategy that takes the ship over.
//
// Thread-safe. The tables are guarded by one reader/writer lock. The lock is released
// before a strategy is asked for an action or told of a purchase, sale, cargo or
// market refresh, so a strategy may take its own lock and cause a role change without
// deadlock; location notices are fanned out under the read lock, so a strategy's
// handling of them must take only its own locks. The router never calls into the
// fleet manager, which calls it while holding its own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/mutex.h"
#include "notice/notice.h"
#include "ship/action.h"
#include "strategy/role.h"

namespace strategy {

class StrategyRouter final : public ship::ActionProvider,
                             public notice::NoticeSink,
                             public ship::RoleReader {
 public:
  StrategyRouter() = default;
  StrategyRouter(const StrategyRouter&) = delete;
  StrategyRouter& operator=(const StrategyRouter&) = delete;

  // Serves `role` with `provider` from now on, replacing an earlier one. The router
  // shares ownership, so a replaced strategy stays alive until the calls already made
  // into it have returned. `provider` hears notices if it is a notice::NoticeSink. A
  // null provider is ignored.
  void RegisterStrategy(const ShipRole& role, std::shared_ptr<ship::ActionProvider> provider)
      EXCLUDES(mu_);
  // A ship given a role other than the one it had: its last hold listing, if one was
  // heard, goes to the new role's strategy.
  void AssignRole(const std::string& ship, const ShipRole& role) EXCLUDES(mu_);
  // The ship's role; empty when it has none.
  ShipRole GetRole(const std::string& ship) const override EXCLUDES(mu_);

  // Nothing for a ship without a role or whose role no strategy serves.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

  // A ship's location goes to every registered strategy that hears notices, once
  // each (one serving two roles hears it once); a purchase, sale, cargo update, the
  // hold's contents or a market read to the strategy of the ship's role, if it hears
  // notices; the rest is dropped.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

 private:
  // A registered strategy and, if it hears notices, where they go (null: it does not).
  struct Entry {
    std::shared_ptr<ship::ActionProvider> Provider;
    notice::NoticeSink* Notices = nullptr;
  };

  // The entry serving the ship's role, copied so that it outlives the lock.
  std::optional<Entry> EntryFor(const std::string& ship) const EXCLUDES(mu_);

  mutable core::SharedMutex mu_;
  std::unordered_map<std::string, ShipRole> roles_ GUARDED_BY(mu_);
  std::unordered_map<ShipRole, Entry> strategies_ GUARDED_BY(mu_);
  std::unordered_map<std::string, notice::CargoListed> holds_ GUARDED_BY(mu_);
};

}  // namespace strategy
