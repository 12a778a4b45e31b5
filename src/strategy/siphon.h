// SiphonStrategy: what siphoners do. A siphoner works the gas giant of its extraction
// group and sells at the group's market: fly out, siphon until the hold is full, fly to
// the market, sell everything, go back. It never founds a group: a siphoner outside
// one gets nothing to do until someone puts it in one.
//
// Thread-safe: ship runners call in concurrently. One mutex guards the strategy's
// tables; the registry is called while it is held (lock order: this strategy, then the
// registry), and the registry never calls back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/mutex.h"
#include "notice/notice.h"
#include "ship/action.h"
#include "taskgroup/registry.h"

namespace strategy {

// Where a siphoner is in its round trip.
enum class SiphonPhase {
  kGoToGiant,
  kSiphon,
  kGoToSell,
  kSell,
};

// The phase's name in logs and tests, and the phase a name names.
std::string_view ToText(SiphonPhase phase);
std::optional<SiphonPhase> SiphonPhaseFromText(std::string_view text);

class SiphonStrategy final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  // `registry` must outlive the strategy.
  explicit SiphonStrategy(taskgroup::TaskGroupRegistry& registry) : registry_(registry) {}
  SiphonStrategy(const SiphonStrategy&) = delete;
  SiphonStrategy& operator=(const SiphonStrategy&) = delete;

  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);
  // Hears where a ship now is and, after each siphoning, whether its hold is full: a
  // full hold sends a siphoning ship to its market; a hold with room left, or a notice
  // in any other phase, changes nothing. Other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  // "NAVIGATE" to the gas giant, "SIPHON" there, "NAVIGATE" to the market once full,
  // "SELL_ALL" there; nothing for a ship without a group or whose group has no market.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

 private:
  // Where a siphoner is in its round trip, and the group it was started on.
  struct SiphonState {
    SiphonPhase Phase = SiphonPhase::kGoToGiant;
    std::string GroupID;
  };

  // Constant after construction.
  taskgroup::TaskGroupRegistry& registry_;

  // State below is protected by mu_.
  core::Mutex mu_;
  std::unordered_map<std::string, SiphonState> states_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::string> locations_ GUARDED_BY(mu_);
};

}  // namespace strategy
