#include "contract/contract_runner.h"

#include <algorithm>
#include <utility>

namespace contract {

ContractRunnerStrategy::ContractRunnerStrategy(std::string contract_id, std::string trade_symbol,
                                               std::string buy_waypoint, std::string destination,
                                               int units_to_buy, std::string ship_id,
                                               CompletionFunc on_complete)
    : contract_id_(std::move(contract_id)),
      trade_symbol_(std::move(trade_symbol)),
      buy_waypoint_(std::move(buy_waypoint)),
      destination_(std::move(destination)),
      units_to_buy_(units_to_buy),
      ship_id_(std::move(ship_id)),
      on_complete_(std::move(on_complete)) {}

std::optional<ship::Action> ContractRunnerStrategy::NextAction(const std::string& ship) {
  if (ship != ship_id_) return std::nullopt;
  CompletionFunc done;
  std::optional<ship::Action> next;
  {
    core::MutexLock lock(mu_);
    if (phase_ == kPhaseGoToBuy) {
      next = ship::Action{.Type = ship::kActionNavigate, .Destination = buy_waypoint_};
    } else if (phase_ == kPhaseBuy) {
      // Asked again in this phase, the purchase handed out last time brought nothing.
      // The usual cause is a hold full of another good (a trader taken off its route
      // mid-trip), which no number of repeats would cure: empty the hold first.
      if (buy_handed_out_) {
        next = ship::Action{.Type = ship::kActionSellAll};
        buy_handed_out_ = false;
      } else {
        next =
            ship::Action{.Type = ship::kActionBuy, .Good = trade_symbol_, .Units = units_to_buy_};
        buy_handed_out_ = true;
      }
    } else if (phase_ == kPhaseGoToDeliver) {
      next = ship::Action{.Type = ship::kActionNavigate, .Destination = destination_};
    } else if (phase_ == kPhaseDeliver) {
      // Only what the hold was seen to receive: a purchase cut short (a hold already
      // part full) leaves fewer units aboard than the contract owes, and a delivery of
      // more than is aboard would be refused outright.
      next = ship::Action{.Type = ship::kActionDeliverContract,
                          .Good = trade_symbol_,
                          .Units = std::min(units_bought_, units_to_buy_),
                          .ContractID = contract_id_};
      phase_ = kPhaseFulfill;
    } else if (phase_ == kPhaseFulfill) {
      next = ship::Action{.Type = ship::kActionFulfillContract, .ContractID = contract_id_};
      phase_ = kPhaseDone;
    } else {
      // The runner asks again only once it has carried out the fulfilment, so the
      // ship keeps its role until the contract's outcome is known.
      done = std::exchange(on_complete_, nullptr);
    }
  }
  if (done) done();
  return next;
}

void ContractRunnerStrategy::NotifyShipLocation(const std::string& ship,
                                                const std::string& waypoint) {
  if (ship != ship_id_) return;
  core::MutexLock lock(mu_);
  if (phase_ == kPhaseGoToBuy && waypoint == buy_waypoint_) {
    phase_ = kPhaseBuy;
  } else if (phase_ == kPhaseGoToDeliver && waypoint == destination_) {
    phase_ = kPhaseDeliver;
  }
}

void ContractRunnerStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  NotifyShipLocation(ship, waypoint);
}

void ContractRunnerStrategy::NotifyBuyComplete(const std::string& ship, const std::string& good,
                                               int units, int64_t /*total_cost*/) {
  if (ship != ship_id_) return;
  core::MutexLock lock(mu_);
  if (phase_ != kPhaseBuy && phase_ != kPhaseGoToDeliver) return;
  phase_ = kPhaseGoToDeliver;
  if (good == trade_symbol_ && units > 0) units_bought_ += units;
}

ContractPhase ContractRunnerStrategy::Phase() const {
  core::MutexLock lock(mu_);
  return phase_;
}

}  // namespace contract
