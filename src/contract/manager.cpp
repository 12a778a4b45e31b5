#include "contract/manager.h"

#include <algorithm>
#include <ratio>
#include <unordered_set>

#include "contract/contract_runner.h"

namespace contract {

namespace {

const char* const kContractProcurement = "PROCUREMENT";

// Share of the agent's credits above which a contract's stake counts as a serious loss
// should its deadline be missed.
constexpr double kEscalationShare = 0.05;

}  // namespace

bool IsMiningGood(const std::string& trade_symbol) {
  static const std::unordered_set<std::string> kKnownMiningGoods = {
      "IRON_ORE",     "COPPER_ORE",      "ALUMINUM_ORE",    "SILVER_ORE",  "GOLD_ORE",
      "PLATINUM_ORE", "URANITE_ORE",     "MERITIUM_ORE",    "QUARTZ_SAND", "SILICON_CRYSTALS",
      "AMMONIA_ICE",  "LIQUID_HYDROGEN", "LIQUID_NITROGEN", "HYDROCARBON"};
  return kKnownMiningGoods.count(trade_symbol) > 0;
}

ContractManager::ContractManager(ContractAPI& api, market::MarketPricer& market_store,
                                 GroupLister& registry, RoleAssigner* roles,
                                 CreditsFunc get_credits, ShipsFunc get_ships, core::Clock& clock,
                                 obs::Logger log)
    : api_(api),
      market_store_(market_store),
      registry_(registry),
      roles_(roles),
      get_credits_(std::move(get_credits)),
      get_ships_(std::move(get_ships)),
      clock_(clock),
      log_(log.With("component", "contract_manager")) {}

void ContractManager::Run(std::stop_token stop) {
  tick(stop);
  core::Ticker ticker(clock_, kTickInterval);
  while (ticker.Wait(stop)) tick(stop);
}

ContractManager::ActiveContract ContractManager::activeFrom(const ContractInfo& c) {
  return ActiveContract{.id = c.id,
                        .trade_symbol = c.trade_symbol,
                        .destination = c.destination,
                        .units_required = c.units_required,
                        .units_fulfilled = c.units_fulfilled,
                        .deadline = c.deadline,
                        .reward_total = c.on_accepted + c.on_fulfilled};
}

core::Result<std::vector<ContractManager::ContractInfo>> ContractManager::fetchContracts(
    std::stop_token stop) {
  auto answer = api_.GetContractsWithResponse(stop, {.Limit = kContractPageLimit});
  if (!answer) return core::Fail(core::Wrap(answer.error(), "get contracts"));
  if (!answer->JSON200) return core::Fail("get contracts: nil response");
  std::vector<ContractInfo> out;
  for (const api::Contract& c : answer->JSON200->data) {
    ContractInfo info{.id = c.id,
                      .contract_type = c.type,
                      .accepted = c.accepted,
                      .fulfilled = c.fulfilled,
                      .on_accepted = c.terms.payment.onAccepted,
                      .on_fulfilled = c.terms.payment.onFulfilled,
                      .deadline = c.terms.deadline};
    if (c.terms.deliver && !c.terms.deliver->empty()) {
      const api::ContractDeliverGood& first = c.terms.deliver->front();
      info.trade_symbol = first.tradeSymbol;
      info.destination = first.destinationSymbol;
      info.units_required = first.unitsRequired;
      info.units_fulfilled = first.unitsFulfilled;
    }
    log_.Info("contract found", {{"id", info.id},
                                 {"type", info.contract_type},
                                 {"accepted", info.accepted},
                                 {"fulfilled", info.fulfilled},
                                 {"trade_symbol", info.trade_symbol},
                                 {"units_required", info.units_required},
                                 {"reward", info.on_accepted + info.on_fulfilled},
                                 {"deadline", info.deadline}});
    out.push_back(std::move(info));
  }
  return out;
}

void ContractManager::tick(std::stop_token stop) {
  core::MutexLock lock(mu_);
  auto contracts = fetchContracts(stop);
  if (!contracts) {
    // A fetch cut short by the stop signal is the shutdown, not a fault.
    if (stop.stop_requested()) return;
    log_.Error("failed to fetch contracts", {{"error", contracts.error()}});
    return;
  }

  if (active_) {
    // The lambda cannot see that the lock is held; it compares against a copy.
    const std::string active_id = active_->id;
    auto fetched = std::find_if(contracts->begin(), contracts->end(),
                                [&](const ContractInfo& c) { return c.id == active_id; });
    if (fetched != contracts->end() && fetched->fulfilled) {
      // A new contract is considered at the next tick.
      completeContractLocked();
      return;
    }
    if (deadlinePassed(active_->deadline)) {
      dropExpiredLocked();
      return;
    }
    checkDeadlineLocked();
    if (!active_->assigned_ship_id.empty()) {
      if (fetched != contracts->end() && runnerReleasedLocked()) {
        resumeReleasedLocked(stop, *fetched);
        return;
      }
      log_.Info("active contract exists, skipping acceptance", {{"contract_id", active_->id}});
    } else {
      log_.Info("contract: retrying ship assignment", {{"contract_id", active_->id}});
      assignShipLocked(stop);
    }
    return;
  }

  // After a restart the game still knows the contract being worked: pick it up again.
  for (const ContractInfo& c : *contracts) {
    if (!c.accepted || c.fulfilled) continue;
    if (deadlinePassed(c.deadline)) {
      logExpiredOnceLocked(c.id, c.deadline);
      continue;
    }
    active_ = activeFrom(c);
    log_.Info("restoring in-progress contract", {{"contract_id", c.id},
                                                 {"trade_symbol", c.trade_symbol},
                                                 {"units_fulfilled", c.units_fulfilled},
                                                 {"units_required", c.units_required}});
    assignShipLocked(stop);
    return;
  }

  acceptBestLocked(stop, *contracts);
}

void ContractManager::acceptBestLocked(std::stop_token stop,
                                       const std::vector<ContractInfo>& contracts) {
  struct Candidate {
    const ContractInfo* contract;
    int64_t profit;
  };
  std::vector<Candidate> candidates;
  for (const ContractInfo& c : contracts) {
    if (c.accepted || c.fulfilled) continue;
    auto [worthwhile, profit] = evaluateProcurement(stop, c);
    if (worthwhile) candidates.push_back({&c, profit});
  }
  if (candidates.empty()) return;
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.profit > b.profit; });

  // One acceptance per tick: the manager works one contract at a time.
  const ContractInfo& best = *candidates.front().contract;
  const int64_t profit = candidates.front().profit;
  auto answer = api_.AcceptContractWithResponse(stop, best.id);
  if (!answer) {
    log_.Error("failed to accept contract", {{"contract_id", best.id}, {"error", answer.error()}});
    return;
  }
  if (!answer->JSON200) {
    log_.Error("accept contract: unexpected response", {{"contract_id", best.id}});
    return;
  }
  active_ = activeFrom(best);
  log_.Info("contract accepted", {{"contract_id", best.id},
                                  {"trade_symbol", best.trade_symbol},
                                  {"destination", best.destination},
                                  {"units_required", best.units_required},
                                  {"reward", active_->reward_total},
                                  {"profit", profit},
                                  {"credits", answer->JSON200->data.agent.credits}});
  assignShipLocked(stop);
}

bool ContractManager::anyGroupHasHauler() {
  const auto groups = registry_.ListGroups();
  return std::any_of(groups.begin(), groups.end(),
                     [](const taskgroup::ExtractionGroup& g) { return !g.HaulerShipID.empty(); });
}

std::pair<bool, int64_t> ContractManager::evaluateProcurement(std::stop_token stop,
                                                              const ContractInfo& c) {
  const int64_t remaining = int64_t{c.units_required} - c.units_fulfilled;
  if (c.contract_type != kContractProcurement || remaining <= 0) return {false, 0};
  const int64_t payment = c.on_accepted + c.on_fulfilled;

  if (IsMiningGood(c.trade_symbol)) {
    if (anyGroupHasHauler()) return {true, payment};
    log_.Info("mining good contract skipped: no extraction group with hauler",
              {{"trade_symbol", c.trade_symbol}});
    return {false, 0};
  }

  auto price = market_store_.GetBestBuyPrice(stop, c.trade_symbol);
  if (!price) {
    log_.Info("no market data for contract good, skipping",
              {{"trade_symbol", c.trade_symbol}, {"error", price.error()}});
    return {false, 0};
  }
  const int64_t profit = payment - remaining * price->PurchasePrice;
  return {profit > 0, profit};
}

void ContractManager::assignShipLocked(std::stop_token stop) {
  if (!active_) return;
  ActiveContract& active = *active_;

  if (IsMiningGood(active.trade_symbol)) {
    for (const taskgroup::ExtractionGroup& g : registry_.ListGroups()) {
      if (g.HaulerShipID.empty()) continue;
      // The group's sell trips go to the contract's destination until the contract
      // is done; its hauler delivers by selling there.
      active.is_mining_sourced = true;
      active.original_sell_wp = g.SellWaypoint;
      active.group_id = g.ID;
      active.assigned_ship_id = g.HaulerShipID;
      registry_.SetSellWaypoint(g.ID, active.destination);
      log_.Info("contract: redirected hauler for mining-sourced contract",
                {{"contract_id", active.id},
                 {"hauler", g.HaulerShipID},
                 {"group", g.ID},
                 {"destination", active.destination}});
      return;
    }
  }

  if (!get_ships_ || roles_ == nullptr) {
    log_.Warn("contract: no ship accessor or strategy router, cannot assign trader");
    return;
  }
  const ShipTable ships = get_ships_();
  auto pick = [&](const strategy::ShipRole& role) -> std::string {
    for (const auto& [symbol, accessor] : ships) {
      if (!accessor || accessor->HasOverrideAction()) continue;
      if (roles_->GetRole(symbol) == role) return symbol;
    }
    return {};
  };
  std::string chosen = pick(strategy::kRoleTrader);
  if (chosen.empty()) chosen = pick(strategy::kRoleHauler);
  if (chosen.empty()) {
    log_.Warn("contract: no available trader or hauler for assignment");
    return;
  }

  auto source = market_store_.GetBestBuyPrice(stop, active.trade_symbol);
  if (!source || source->WaypointSymbol.empty()) {
    log_.Warn("contract: no market data for buy waypoint", {{"trade_symbol", active.trade_symbol}});
    return;
  }

  const strategy::ShipRole previous_role = roles_->GetRole(chosen);
  RoleAssigner* roles = roles_;
  const obs::Logger log = log_;
  auto on_complete = [roles, log, chosen, previous_role] {
    roles->AssignRole(chosen, previous_role);
    log.Info("contract: restored ship role after fulfillment",
             {{"ship", chosen}, {"role", previous_role}});
  };
  auto runner = std::make_shared<ContractRunnerStrategy>(
      active.id, active.trade_symbol, source->WaypointSymbol, active.destination,
      active.units_required - active.units_fulfilled, chosen, std::move(on_complete));
  roles_->RegisterStrategy(strategy::kRoleContractRunner, std::move(runner));
  roles_->AssignRole(chosen, strategy::kRoleContractRunner);
  active.assigned_ship_id = chosen;
  active.previous_role = previous_role;
  log_.Info("contract: assigned ship for contract", {{"contract_id", active.id},
                                                     {"ship", chosen},
                                                     {"previous_role", previous_role},
                                                     {"buy_wp", source->WaypointSymbol}});
}

bool ContractManager::runnerReleasedLocked() {
  // A redirected hauler keeps its own role throughout; only a runner ship changes.
  if (active_->is_mining_sourced || roles_ == nullptr) return false;
  return roles_->GetRole(active_->assigned_ship_id) != strategy::kRoleContractRunner;
}

void ContractManager::resumeReleasedLocked(std::stop_token stop, const ContractInfo& fetched) {
  const int owed = fetched.units_required - fetched.units_fulfilled;
  if (owed > 0) {
    // The run ended short (a hold too full for every unit, a refused delivery): staff
    // the contract again for what the game still expects.
    log_.Warn("contract: runner released before fulfillment, staffing again",
              {{"contract_id", active_->id},
               {"ship", active_->assigned_ship_id},
               {"units_fulfilled", fetched.units_fulfilled},
               {"units_required", fetched.units_required}});
    active_->units_required = fetched.units_required;
    active_->units_fulfilled = fetched.units_fulfilled;
    active_->assigned_ship_id.clear();
    active_->previous_role.clear();
    assignShipLocked(stop);
    return;
  }
  // Every unit is delivered but the fulfilment never reached the game.
  log_.Info("contract: all units delivered, fulfilling", {{"contract_id", active_->id}});
  auto answer = api_.FulfillContractWithResponse(stop, active_->id);
  if (!answer) {
    log_.Error("contract: fulfill failed",
               {{"contract_id", active_->id}, {"error", answer.error()}});
    return;
  }
  if (!answer->JSON200) {
    log_.Error(
        "contract: fulfill: unexpected response",
        {{"contract_id", active_->id}, {"status", answer->StatusCode()}, {"body", answer->Body}});
    return;
  }
  completeContractLocked();
}

bool ContractManager::deadlinePassed(core::TimePoint deadline) const {
  return clock_.Now() >= deadline;
}

void ContractManager::logExpiredOnceLocked(const std::string& id, core::TimePoint deadline) {
  if (!expired_logged_.insert(id).second) return;
  log_.Warn("contract: deadline passed, giving up contract",
            {{"contract_id", id}, {"deadline", deadline}});
}

void ContractManager::dropExpiredLocked() {
  if (!active_) return;
  logExpiredOnceLocked(active_->id, active_->deadline);
  if (active_->is_mining_sourced) {
    if (!active_->group_id.empty() && !active_->original_sell_wp.empty()) {
      registry_.SetSellWaypoint(active_->group_id, active_->original_sell_wp);
      log_.Info("contract: restored hauler SellWaypoint",
                {{"group", active_->group_id}, {"waypoint", active_->original_sell_wp}});
    }
  } else if (!active_->assigned_ship_id.empty() && roles_ != nullptr &&
             !active_->previous_role.empty() &&
             roles_->GetRole(active_->assigned_ship_id) == strategy::kRoleContractRunner) {
    // The runner strategy will never finish, so its callback will never give the role
    // back. A ship the fleet has already moved on keeps its new role.
    roles_->AssignRole(active_->assigned_ship_id, active_->previous_role);
    log_.Info("contract: restored ship role after deadline",
              {{"ship", active_->assigned_ship_id}, {"role", active_->previous_role}});
  }
  active_.reset();
}

void ContractManager::checkDeadlineLocked() {
  if (!active_) return;
  const double hours_remaining =
      std::chrono::duration<double, std::ratio<3600>>(active_->deadline - clock_.Now()).count();
  if (get_credits_) {
    const int64_t credits = get_credits_();
    // What is at stake is the contract's whole reward; a miss that would cost more than
    // a twentieth of the treasury is worth shouting about.
    const int64_t penalty_proxy = active_->reward_total;
    const auto threshold = static_cast<int64_t>(static_cast<double>(credits) * kEscalationShare);
    if (penalty_proxy > threshold) {
      log_.Warn("contract: DEADLINE ESCALATION - penalty exceeds 5% of credits",
                {{"contract_id", active_->id},
                 {"penalty_proxy", penalty_proxy},
                 {"credits", credits},
                 {"threshold", threshold},
                 {"hours_remaining", hours_remaining}});
      return;
    }
  }
  log_.Debug("contract: deadline soft",
             {{"contract_id", active_->id}, {"hours_remaining", hours_remaining}});
}

void ContractManager::completeContractLocked() {
  if (!active_) return;
  if (active_->is_mining_sourced && !active_->group_id.empty() &&
      !active_->original_sell_wp.empty()) {
    registry_.SetSellWaypoint(active_->group_id, active_->original_sell_wp);
    log_.Info("contract: restored hauler SellWaypoint",
              {{"group", active_->group_id}, {"waypoint", active_->original_sell_wp}});
  }
  // A runner ship gets its role back from its strategy's completion callback.
  log_.Info("contract: fulfilled",
            {{"contract_id", active_->id}, {"reward", active_->reward_total}});
  active_.reset();
}

}  // namespace contract
