// ContractRunnerStrategy: the action provider of the one ship that works the active
// procurement contract. It walks that ship through the contract: fly to the market
// where the good is cheapest, buy the units still owed, fly to the contract's
// destination, deliver what was bought, fulfil the contract, and then hand the ship
// back through a completion callback. A purchase that keeps bringing nothing ends the
// run early: the ship is handed back the same way, and the manager staffs the contract
// again at its next tick. The contract manager makes a fresh one for each staffing and
// registers it for the role "CONTRACT_RUNNER".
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

// Where the contract's ship is in the contract. "GAVE_UP": its purchases brought
// nothing, and the ship was handed back without the goods.
enum class ContractPhase { kGoToBuy, kBuy, kGoToDeliver, kDeliver, kFulfill, kDone, kGaveUp };

// How a run ended, as the completion callback hears it.
enum class RunEnd { kFulfilled, kGaveUp };

// The phase's name in logs and tests ("GO_TO_BUY", ...), and the phase a name names.
std::string_view ToText(ContractPhase phase);
std::optional<ContractPhase> ContractPhaseFromText(std::string_view text);

class ContractRunnerStrategy final : public ship::ActionProvider, public notice::NoticeSink {
 public:
  using CompletionFunc = std::function<void(RunEnd)>;

  // Purchases in a row that may bring nothing before the run is given up: the first
  // try, one after the hold was emptied (or a passing refusal), and one more. The
  // runner's back-off lies between them; a cause that outlasts them (credits short,
  // the good sold out, the market gone) is for the manager to weigh again.
  static constexpr int kPurchaseAttempts = 3;

  // Starts at "GO_TO_BUY". `units_to_buy` is what the contract still owed when the
  // ship was staffed; `hold_in_use` whether the ship's hold held cargo then.
  // `on_complete` may be empty.
  ContractRunnerStrategy(std::string contract_id, std::string trade_symbol,
                         std::string buy_waypoint, std::string destination, int units_to_buy,
                         std::string ship_id, bool hold_in_use, CompletionFunc on_complete);
  ContractRunnerStrategy(const ContractRunnerStrategy&) = delete;
  ContractRunnerStrategy& operator=(const ContractRunnerStrategy&) = delete;

  // By phase: NAVIGATE to the buy market; BUY the units owed; NAVIGATE to the
  // destination; DELIVER_CONTRACT (then FULFILL); FULFILL_CONTRACT (then DONE); nothing
  // once done or given up. A purchase that brought nothing is tried again, after a
  // SELL_ALL the first time when the hold held cargo at staffing (other goods filling
  // it are the usual cause); the kPurchaseAttempts-th that brings nothing gives the run
  // up ("GAVE_UP") and runs the callback with RunEnd::kGaveUp at once. The delivery
  // carries the units this ship's purchases of the good added up to, never more than
  // owed. After a fulfilment the callback runs once, at the first request after the
  // fulfil action was handed out: the runner asks again only after carrying that action
  // out, so the ship keeps its role while the fulfilment is on its way. Nothing for any
  // other ship.
  std::optional<ship::Action> NextAction(const std::string& ship) override EXCLUDES(mu_);

  // Arrival at the buy market moves "GO_TO_BUY" to "BUY"; arrival at the destination
  // moves "GO_TO_DELIVER" to "DELIVER". A location notice does the same.
  void SetShipLocation(const std::string& ship, const std::string& waypoint) EXCLUDES(mu_);

  // Hears where a ship now is (as SetShipLocation) and its purchases: the first
  // purchase reported in "BUY" (whatever the good) moves on to "GO_TO_DELIVER"; the
  // rest of the same purchase arrives there. Units of the contract's good bought in
  // either phase count towards the delivery. A listing of the hold sets the room a
  // purchase may fill: no more is asked for than fits, and a hold with no room left is
  // emptied (once) before buying. Other notices are ignored.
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
  const bool hold_in_use_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  ContractPhase phase_ GUARDED_BY(mu_) = ContractPhase::kGoToBuy;
  int units_bought_ GUARDED_BY(mu_) = 0;
  // A purchase was handed out in "BUY" and no purchase has been reported since.
  bool buy_handed_out_ GUARDED_BY(mu_) = false;
  // Purchases handed out in "BUY" that brought nothing, and whether the hold was
  // emptied for the next.
  int empty_purchases_ GUARDED_BY(mu_) = 0;
  bool hold_emptied_ GUARDED_BY(mu_) = false;
  // The hold's free room as last listed; unknown until a listing is heard.
  std::optional<int> room_ GUARDED_BY(mu_);
  // Emptied when it is taken to be run, so it runs at most once.
  CompletionFunc on_complete_ GUARDED_BY(mu_);
};

}  // namespace contract
