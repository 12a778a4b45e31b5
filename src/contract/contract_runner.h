// ContractRunnerStrategy: the action provider of the one ship that works the active
// procurement contract. It walks that ship through the contract: fly to the market
// where the good is cheapest, buy the units still owed, fly to the contract's
// destination, deliver what was bought, fulfil the contract, and then hand the ship
// back through a completion callback. The contract manager makes a fresh one for each
// staffing and registers it for the role "CONTRACT_RUNNER".
//
// Thread-safe: the ship's runner asks for actions and reports its purchases, every
// runner reports locations through the router; one lock serialises them. The
// completion callback runs outside that lock, since it changes the ship's role
// through the router, which takes its own lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/mutex.h"
#include "notice/notice.h"
#include "ship/action.h"

namespace contract {

// Where the contract's ship is in the contract.
enum class ContractPhase { kGoToBuy, kBuy, kGoToDeliver, kDeliver, kFulfill, kDone };

// The phase's name in logs and tests ("GO_TO_BUY", ...), and the phase a name names.
std::string_view ToText(ContractPhase phase);
std::optional<ContractPhase> ContractPhaseFromText(std::string_view text);

class ContractRunnerStrategy final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  using CompletionFunc = std::function<void()>;

  // Starts at "GO_TO_BUY". `units_to_buy` is what the contract still owed when the
  // ship was staffed. `on_complete` may be empty.
  ContractRunnerStrategy(std::string contract_id, std::string trade_symbol,
                         std::string buy_waypoint, std::string destination, int units_to_buy,
                         std::string ship_id, CompletionFunc on_complete);
  ContractRunnerStrategy(const ContractRunnerStrategy&) = delete;
  ContractRunnerStrategy& operator=(const ContractRunnerStrategy&) = delete;

  // By phase: NAVIGATE to the buy market; BUY the units owed (after a purchase that
  // brought nothing, SELL_ALL first, then BUY again); NAVIGATE to the
  // destination; DELIVER_CONTRACT (then FULFILL); FULFILL_CONTRACT (then DONE); nothing
  // once done. The delivery carries the units this ship's purchases of the good added
  // up to, never more than owed. The completion callback runs once, at the first
  // request after the fulfil action was handed out: the runner asks again only after
  // carrying that action out, so the ship keeps its role while the fulfilment is on its
  // way. Nothing for any other ship.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

  // Arrival at the buy market moves "GO_TO_BUY" to "BUY"; arrival at the destination
  // moves "GO_TO_DELIVER" to "DELIVER". A location notice does the same.
  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);

  // Hears where a ship now is (as SetShipLocation) and its purchases: the first
  // purchase reported in "BUY" (whatever the good) moves on to "GO_TO_DELIVER"; the
  // rest of the same purchase arrives there. Units of the contract's good bought in
  // either phase count towards the delivery. Other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

  ContractPhase Phase() const EXCLUDES(mu_);
  const std::string& ContractID() const { return contract_id_; }
  const std::string& ShipID() const { return ship_id_; }

 private:
  // Constant after construction.
  const std::string contract_id_;
  const std::string trade_symbol_;
  const std::string buy_waypoint_;
  const std::string destination_;
  const int units_to_buy_;
  const std::string ship_id_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  ContractPhase phase_ GUARDED_BY(mu_) = ContractPhase::kGoToBuy;
  int units_bought_ GUARDED_BY(mu_) = 0;
  // A purchase was handed out in "BUY" and no purchase has been reported since.
  bool buy_handed_out_ GUARDED_BY(mu_) = false;
  // Emptied when it is taken to be run, so it runs at most once.
  CompletionFunc on_complete_ GUARDED_BY(mu_);
};

}  // namespace contract
