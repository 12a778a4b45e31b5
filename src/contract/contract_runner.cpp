#include "contract/contract_runner.h"

#include <algorithm>
#include <utility>

#include "core/enum_text.h"

namespace contract {

ContractRunnerStrategy::ContractRunnerStrategy(std::string contract_id, std::string trade_symbol,
                                               std::string buy_waypoint, std::string destination,
                                               int units_to_buy, std::string ship_id,
                                               bool hold_in_use, CompletionFunc on_complete)
    : contract_id_(std::move(contract_id)),
      trade_symbol_(std::move(trade_symbol)),
      buy_waypoint_(std::move(buy_waypoint)),
      destination_(std::move(destination)),
      units_to_buy_(units_to_buy),
      ship_id_(std::move(ship_id)),
      hold_in_use_(hold_in_use),
      on_complete_(std::move(on_complete)) {}

std::optional<ship::Action> ContractRunnerStrategy::NextAction(const std::string& ship) {
  if (ship != ship_id_) return std::nullopt;
  CompletionFunc done;
  RunEnd end = RunEnd::kFulfilled;
  std::optional<ship::Action> next;
  {
    core::MutexLock lock(mu_);
    switch (phase_) {
      case ContractPhase::kGoToBuy:
        next = ship::Action{.Type = ship::ActionType::kNavigate, .Destination = buy_waypoint_};
        break;
      case ContractPhase::kBuy: {
        // Asked again in this phase, the purchase handed out last time brought nothing.
        const bool came_back_empty = std::exchange(buy_handed_out_, false);
        if (came_back_empty && ++empty_purchases_ >= kPurchaseAttempts) {
          // Repeats would not cure it: hand the ship back rather than hold it here
          // until the deadline.
          phase_ = ContractPhase::kGaveUp;
          done = std::exchange(on_complete_, nullptr);
          end = RunEnd::kGaveUp;
          break;
        }
        // No more than the listed hold has room for: the game refuses a purchase that
        // does not fit, whole.
        const int units = room_ ? std::min(units_to_buy_, *room_) : units_to_buy_;
        // Other goods fill the hold (none listed room, or a purchase brought nothing with
        // cargo aboard at staffing), which no repeat would cure. Emptied once only, so a
        // purchase refused for another reason never costs more than one sale.
        if ((units <= 0 || (came_back_empty && hold_in_use_)) && !hold_emptied_) {
          hold_emptied_ = true;
          room_.reset();
          next = ship::Action{.Type = ship::ActionType::kSellAll};
          break;
        }
        next = ship::Action{
            .Type = ship::ActionType::kBuy, .Good = trade_symbol_, .Units = std::max(units, 1)};
        buy_handed_out_ = true;
        break;
      }
      case ContractPhase::kGoToDeliver:
        next = ship::Action{.Type = ship::ActionType::kNavigate, .Destination = destination_};
        break;
      case ContractPhase::kDeliver:
        // Only what the hold was seen to receive: a purchase cut short (a hold already
        // part full) leaves fewer units aboard than the contract owes, and a delivery of
        // more than is aboard would be refused outright.
        next = ship::Action{.Type = ship::ActionType::kDeliverContract,
                            .Good = trade_symbol_,
                            .Units = std::min(units_bought_, units_to_buy_),
                            .ContractID = contract_id_};
        phase_ = ContractPhase::kFulfill;
        break;
      case ContractPhase::kFulfill:
        next = ship::Action{.Type = ship::ActionType::kFulfillContract, .ContractID = contract_id_};
        phase_ = ContractPhase::kDone;
        break;
      case ContractPhase::kDone:
        // The runner asks again only once it has carried out the fulfilment, so the
        // ship keeps its role until the contract's outcome is known.
        done = std::exchange(on_complete_, nullptr);
        break;
      case ContractPhase::kGaveUp:
        break;
    }
  }
  if (done) done(end);
  return next;
}

void ContractRunnerStrategy::SetShipLocation(const std::string& ship, const std::string& waypoint) {
  if (ship != ship_id_) return;
  core::MutexLock lock(mu_);
  if (phase_ == ContractPhase::kGoToBuy && waypoint == buy_waypoint_) {
    phase_ = ContractPhase::kBuy;
  } else if (phase_ == ContractPhase::kGoToDeliver && waypoint == destination_) {
    phase_ = ContractPhase::kDeliver;
  }
}

void ContractRunnerStrategy::Notify(const notice::Notice& n) {
  if (const auto* moved = std::get_if<notice::ShipMoved>(&n)) {
    SetShipLocation(moved->Ship, moved->Waypoint);
    return;
  }
  if (const auto* listed = std::get_if<notice::CargoListed>(&n)) {
    if (listed->Ship != ship_id_ || listed->Capacity <= 0) return;
    core::MutexLock lock(mu_);
    room_ = std::max(0, listed->Capacity - listed->Units);
    return;
  }
  const auto* buy = std::get_if<notice::BuyDone>(&n);
  if (buy == nullptr || buy->Ship != ship_id_) return;
  core::MutexLock lock(mu_);
  if (phase_ != ContractPhase::kBuy && phase_ != ContractPhase::kGoToDeliver) return;
  phase_ = ContractPhase::kGoToDeliver;
  if (buy->Good == trade_symbol_ && buy->Units > 0) units_bought_ += buy->Units;
}

ContractPhase ContractRunnerStrategy::Phase() const {
  core::MutexLock lock(mu_);
  return phase_;
}

std::string_view ToText(ContractPhase phase) {
  switch (phase) {
    case ContractPhase::kGoToBuy:
      return "GO_TO_BUY";
    case ContractPhase::kBuy:
      return "BUY";
    case ContractPhase::kGoToDeliver:
      return "GO_TO_DELIVER";
    case ContractPhase::kDeliver:
      return "DELIVER";
    case ContractPhase::kFulfill:
      return "FULFILL";
    case ContractPhase::kDone:
      return "DONE";
    case ContractPhase::kGaveUp:
      return "GAVE_UP";
  }
  return "";  // not reached: every phase is handled above
}

std::optional<ContractPhase> ContractPhaseFromText(std::string_view text) {
  return core::FromText(text, ContractPhase::kGaveUp);
}

}  // namespace contract
