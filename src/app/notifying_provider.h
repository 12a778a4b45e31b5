// The action provider every ship runner is given. It answers the runner's requests
// from the strategy router and hands each notice the runner reports to its sinks in
// the order given: the wiring lists the router first, so the strategies hear of a
// step before the dashboard does, then the credits history, the event bus and the
// metrics' tally. Each sink handles the kinds it cares about.
//
// Holds no state of its own: safe from every runner thread as far as its sinks are.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "notice/notice.h"
#include "ship/action.h"

namespace app {

class NotifyingProvider final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  // Null sinks are skipped. `actions` and every sink must outlive the provider.
  NotifyingProvider(ship::ActionProvider& actions, std::vector<notice::NoticeSink*> sinks)
      : actions_(actions), sinks_(std::move(sinks)) {}

  std::optional<ship::Action> NextAction(const std::string& ship) override {
    return actions_.NextAction(ship);
  }
  void Notify(const notice::Notice& n) override {
    for (notice::NoticeSink* sink : sinks_) {
      if (sink != nullptr) sink->Notify(n);
    }
  }

 private:
  ship::ActionProvider& actions_;
  const std::vector<notice::NoticeSink*> sinks_;
};

}  // namespace app
