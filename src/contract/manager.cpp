/*
 * Works the agent's contracts one at a time. Each tick lists them from the game and then finishes,
 * drops, restaffs or keeps the active one; with none active, it picks up an accepted contract or
 * accepts the most profitable offer. The contract in hand lives in active_, and Tick holds mu_
 * from start to end, which the methods ending in Locked rely on. AssignShipLocked either points an
 * extraction group's hauler at the destination or gives a ship to a ContractRunnerStrategy. The
 * runner's callback only hands the role back and logs; the manager learns how far the contract got
 * from the game's listing at a later tick.
 */
#include "contract/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ratio>
#include <tuple>
#include <unordered_set>

#include "contract/contract_runner.h"

namespace contract {

namespace {

// The type is checked for offers only: EvaluateProcurement passes over any other type without a
// log line, while a contract already accepted is picked up whatever its type.
const char* const kContractProcurement = "PROCUREMENT";

// Share of the agent's credits above which a contract's stake counts as a serious loss
// should its deadline be missed.
constexpr double kEscalationShare = 0.05;

}  // namespace

// Decides both how an offer is valued and how it is staffed: a listed good is left to an
// extraction group's hauler if there is one, any other is bought at a market. The match is exact,
// and the set is built once, on the first call.
bool IsMiningGood(const std::string& trade_symbol) {
  static const std::unordered_set<std::string> kKnownMiningGoods = {
      "IRON_ORE",     "COPPER_ORE",      "ALUMINUM_ORE",    "SILVER_ORE",  "GOLD_ORE",
      "PLATINUM_ORE", "URANITE_ORE",     "MERITIUM_ORE",    "QUARTZ_SAND", "SILICON_CRYSTALS",
      "AMMONIA_ICE",  "LIQUID_HYDROGEN", "LIQUID_NITROGEN", "HYDROCARBON"};
  return kKnownMiningGoods.count(trade_symbol) > 0;
}

// Roles may be null, and the Credits and Ships callbacks may be empty. Without roles or ships only
// a hauler redirect can staff a contract; without credits the affordability check and the
// escalation warning are skipped.
ContractManager::ContractManager(ManagerDeps deps)
    : api_(deps.API),
      market_store_(deps.Markets),
      registry_(deps.Groups),
      roles_(deps.Roles),
      get_credits_(std::move(deps.Credits)),
      get_ships_(std::move(deps.Ships)),
      trading_(deps.Trading),
      flights_(deps.Flights),
      clock_(deps.Clock),
      log_(deps.Log.With("component", "contract_manager")) {}

// The first tick runs before any wait, so after a restart a contract in progress is picked up at
// once instead of one interval later.
void ContractManager::Run(std::stop_token stop) {
  Tick(stop);
  core::Ticker ticker(clock_, kTickInterval);
  while (ticker.Wait(stop)) Tick(stop);
}

// Leaves the assigned ship, previous role and group unset. An empty AssignedShipID is how Tick
// recognises a contract that still needs staffing.
ContractManager::ActiveContract ContractManager::ActiveFrom(const ContractInfo& c) {
  return ActiveContract{.ID = c.ID,
                        .TradeSymbol = c.TradeSymbol,
                        .Destination = c.Destination,
                        .UnitsRequired = c.UnitsRequired,
                        .UnitsFulfilled = c.UnitsFulfilled,
                        .Deadline = c.Deadline,
                        .RewardTotal = c.OnAccepted + c.OnFulfilled};
}

// All or nothing: an error on any page discards the pages already read, so Tick never acts on a
// listing broken off by a failure. Only the page limit can shorten the result, and that is logged.
core::Result<std::vector<ContractManager::ContractInfo>> ContractManager::FetchContracts(
    std::stop_token stop) {
  std::vector<api::Contract> listed;
  // Every page: the game may list the oldest contracts first, so a long-lived agent's
  // new offers and its active contract's progress sit on the later pages.
  for (int page = 1;; ++page) {
    const std::string context =
        page == 1 ? "get contracts" : fmt::format("get contracts page {}", page);
    auto answer = api_.GetContractsWithResponse(stop, {.Page = page, .Limit = kContractPageLimit});
    if (!answer) return core::Fail(core::Wrap(answer.error(), context));
    if (!answer->JSON200) return core::Fail(core::Errorf("{}: nil response", context));
    const auto& data = answer->JSON200->Data;
    listed.insert(listed.end(), data.begin(), data.end());
    // A short page is the last one, and so is a page that brings the count up to the total. With a
    // limit of 20 and 40 contracts, page 2 is full but reaches 40, so no empty third page is
    // requested.
    if (int(data.size()) < kContractPageLimit ||
        int(listed.size()) >= answer->JSON200->Meta.Total) {
      break;
    }
    // Tested after the end of the listing, so a list that ends exactly on the last allowed page
    // gives no warning. A cut listing is still used.
    if (page == kMaxContractPages) {
      log_.Warn("contract: listing cut at the page limit",
                {{"pages", page},
                 {"listed", static_cast<int64_t>(listed.size())},
                 {"total", answer->JSON200->Meta.Total}});
      break;
    }
  }
  std::vector<ContractInfo> out;
  for (const api::Contract& c : listed) {
    ContractInfo info{.ID = c.ID,
                      .ContractType = c.Type,
                      .Accepted = c.Accepted,
                      .Fulfilled = c.Fulfilled,
                      .OnAccepted = c.Terms.Payment.OnAccepted,
                      .OnFulfilled = c.Terms.Payment.OnFulfilled,
                      .Deadline = c.Terms.Deadline};
    // Valuation and staffing work from the first delivery term. A contract without terms keeps the
    // defaults of ContractInfo.
    if (c.Terms.Deliver && !c.Terms.Deliver->empty()) {
      const api::ContractDeliverGood& first = c.Terms.Deliver->front();
      info.TradeSymbol = first.TradeSymbol;
      info.Destination = first.DestinationSymbol;
      info.UnitsRequired = first.UnitsRequired;
      info.UnitsFulfilled = first.UnitsFulfilled;
    }
    log_.Info("contract found", {{"id", info.ID},
                                 {"type", info.ContractType},
                                 {"accepted", info.Accepted},
                                 {"fulfilled", info.Fulfilled},
                                 {"trade_symbol", info.TradeSymbol},
                                 {"units_required", info.UnitsRequired},
                                 {"reward", info.OnAccepted + info.OnFulfilled},
                                 {"deadline", info.Deadline}});
    out.push_back(std::move(info));
  }
  return out;
}

// Takes one step per call and returns. Whatever fails on the way leaves active_ in a state from
// which the next tick can try again.
void ContractManager::Tick(std::stop_token stop) {
  // Held across the calls to the game as well. The completion callback made in AssignShipLocked
  // does not take this lock, so a runner can finish while a tick is under way.
  core::MutexLock lock(mu_);
  auto contracts = FetchContracts(stop);
  if (!contracts) {
    // A fetch cut short by the stop signal is the shutdown, not a fault.
    if (stop.stop_requested()) return;
    log_.Error("failed to fetch contracts", {{"error", contracts.error()}});
    return;
  }

  if (active_) {
    // The lambda cannot see that the lock is held; it compares against a copy.
    const std::string active_id = active_->ID;
    // The active contract may be absent from the listing. The deadline is then still checked and a
    // missing ship still assigned, but a released runner is not resumed, since that needs the
    // game's unit counts.
    auto fetched = std::find_if(contracts->begin(), contracts->end(),
                                [&](const ContractInfo& c) { return c.ID == active_id; });
    // Comes before the deadline check, so a contract fulfilled in time but seen only after its
    // deadline is completed rather than dropped as expired.
    if (fetched != contracts->end() && fetched->Fulfilled) {
      // A new contract is considered at the next tick.
      CompleteContractLocked();
      return;
    }
    if (DeadlinePassed(active_->Deadline)) {
      DropExpiredLocked();
      return;
    }
    CheckDeadlineLocked();
    // A ship is recorded only once staffing has succeeded, so an empty ID means that an earlier
    // attempt found no ship, market or role assigner.
    if (!active_->AssignedShipID.empty()) {
      if (fetched != contracts->end() && RunnerReleasedLocked()) {
        ResumeReleasedLocked(stop, *fetched);
        return;
      }
      log_.Info("active contract exists, skipping acceptance", {{"contract_id", active_->ID}});
    } else {
      log_.Info("contract: retrying ship assignment", {{"contract_id", active_->ID}});
      AssignShipLocked(stop);
    }
    return;
  }

  // After a restart the game still knows the contract being worked: pick it up again.
  for (const ContractInfo& c : *contracts) {
    if (!c.Accepted || c.Fulfilled) continue;
    // The game may go on listing an expired contract as accepted. Skipping it here keeps it from
    // being taken up again and lets the loop reach a later one that can still be worked.
    if (DeadlinePassed(c.Deadline)) {
      LogExpiredOnceLocked(c.ID, c.Deadline);
      continue;
    }
    // Set before staffing, which reads it. If no ship is found, the contract stays active and the
    // next tick tries again.
    active_ = ActiveFrom(c);
    log_.Info("restoring in-progress contract", {{"contract_id", c.ID},
                                                 {"trade_symbol", c.TradeSymbol},
                                                 {"units_fulfilled", c.UnitsFulfilled},
                                                 {"units_required", c.UnitsRequired}});
    AssignShipLocked(stop);
    return;
  }

  AcceptBestLocked(stop, *contracts);
}

// Values every open offer, then accepts the one with the highest profit. If the acceptance fails,
// active_ stays empty and the next tick values the offers afresh.
void ContractManager::AcceptBestLocked(std::stop_token stop,
                                       const std::vector<ContractInfo>& contracts) {
  struct Candidate {
    // Points into the caller's vector, which must stay unchanged while the candidates are in use.
    const ContractInfo* Contract;
    Valuation Worth;
  };
  // Without an open offer there is no need to rank the ships or ask for the credits.
  const bool any_offer = std::any_of(contracts.begin(), contracts.end(), [](const ContractInfo& c) {
    return !c.Accepted && !c.Fulfilled;
  });
  if (!any_offer) return;
  // The same ship, credits and trading rate weigh every offer of the tick.
  const std::optional<Pick> ship = PickShipLocked();
  std::optional<int64_t> credits;
  if (get_credits_) credits = get_credits_();
  // Filled by the first valuation that gets far enough to need it, then reused for the other
  // offers of this tick.
  std::optional<double> per_hour;
  std::vector<Candidate> candidates;
  for (const ContractInfo& c : contracts) {
    if (c.Accepted || c.Fulfilled) continue;
    if (auto worth = EvaluateProcurement(stop, c, ship, credits, per_hour)) {
      candidates.push_back({&c, *worth});
    }
  }
  if (candidates.empty()) return;
  // The stable sort keeps offers of equal profit in the order the game listed them.
  std::stable_sort(
      candidates.begin(), candidates.end(),
      [](const Candidate& a, const Candidate& b) { return a.Worth.Profit > b.Worth.Profit; });

  // One acceptance per tick: the manager works one contract at a time.
  const ContractInfo& best = *candidates.front().Contract;
  const Valuation& worth = candidates.front().Worth;
  auto answer = api_.AcceptContractWithResponse(stop, best.ID);
  if (!answer) {
    log_.Error("failed to accept contract", {{"contract_id", best.ID}, {"error", answer.error()}});
    return;
  }
  if (!answer->JSON200) {
    log_.Error("accept contract: unexpected response", {{"contract_id", best.ID}});
    return;
  }
  active_ = ActiveFrom(best);
  log_.Info("contract accepted", {{"contract_id", best.ID},
                                  {"trade_symbol", best.TradeSymbol},
                                  {"destination", best.Destination},
                                  {"units_required", best.UnitsRequired},
                                  {"reward", active_->RewardTotal},
                                  {"profit", worth.Profit},
                                  {"goods_cost", worth.GoodsCost},
                                  {"fuel_cost", worth.FuelCost},
                                  {"trading_forgone", worth.TradingForgone},
                                  {"run_hours", worth.RunHours},
                                  {"credits", answer->JSON200->Data.Agent.Credits}});
  // Picks a ship and a market afresh, so they may differ from the ones the offer was valued with.
  AssignShipLocked(stop);
}

bool ContractManager::AnyGroupHasHauler() {
  const auto groups = registry_.ListGroups();
  return std::any_of(groups.begin(), groups.end(),
                     [](const taskgroup::ExtractionGroup& g) { return !g.HaulerShipID.empty(); });
}

// Returns nothing for an offer to pass over. The checks run in turn: type and units owed, price,
// credits, ship, route, deadline and last the profit. per_hour is both read and written: it is
// computed here only if no earlier offer has done so.
std::optional<ContractManager::Valuation> ContractManager::EvaluateProcurement(
    std::stop_token stop, const ContractInfo& c, const std::optional<Pick>& ship,
    std::optional<int64_t> credits, std::optional<double>& per_hour) {
  // Widened to 64 bits before the subtraction, so the multiplication by the price below is done in
  // 64 bits too.
  const int64_t remaining = int64_t{c.UnitsRequired} - c.UnitsFulfilled;
  if (c.ContractType != kContractProcurement || remaining <= 0) return std::nullopt;
  const int64_t payment = c.OnAccepted + c.OnFulfilled;

  if (IsMiningGood(c.TradeSymbol)) {
    // Ranked at its full payment: the group's own hauler works it, so no goods are bought and no
    // ship is taken off trading.
    if (AnyGroupHasHauler()) return Valuation{.Profit = payment};
    log_.Info("mining good contract skipped: no extraction group with hauler",
              {{"trade_symbol", c.TradeSymbol}});
    return std::nullopt;
  }

  auto price = market_store_.GetBestBuyPrice(stop, c.TradeSymbol);
  if (!price) {
    log_.Info("no market data for contract good, skipping",
              {{"trade_symbol", c.TradeSymbol}, {"error", price.error()}});
    return std::nullopt;
  }
  Valuation worth{.GoodsCost = remaining * price->PurchasePrice};
  // Goods that cost exactly the credits at hand still pass; the check is skipped when the credits
  // are unknown.
  if (credits && worth.GoodsCost > *credits) {
    // The purchase would be refused, or leave nothing for the traders' cargo.
    log_.Info("contract skipped: credits cannot pay for the goods",
              {{"contract_id", c.ID},
               {"trade_symbol", c.TradeSymbol},
               {"goods_cost", worth.GoodsCost},
               {"credits", *credits}});
    return std::nullopt;
  }
  if (!ship) {
    // Accepting starts the deadline; without a ship to work it the offer waits.
    log_.Info("contract skipped: no ship free to work it",
              {{"contract_id", c.ID}, {"trade_symbol", c.TradeSymbol}});
    return std::nullopt;
  }

  // The run: to the buy market, then a load to the destination for each hold-full,
  // back to the buy market between loads, and a tick's wait for each new staffing.
  const std::string& buy = price->WaypointSymbol;
  // A leg that needs no flight is an empty Leg, which differs from the nullopt Cruise gives when
  // it knows no way. Only the latter rules the offer out below.
  const auto out = ship->Location == buy ? Leg{} : flights_.Cruise(ship->Ship, ship->Location, buy);
  const auto there = buy == c.Destination ? Leg{} : flights_.Cruise(ship->Ship, buy, c.Destination);
  const auto back = buy == c.Destination ? Leg{} : flights_.Cruise(ship->Ship, c.Destination, buy);
  if (!out || !there || !back) {
    log_.Info("contract skipped: no known way for the run", {{"contract_id", c.ID},
                                                             {"trade_symbol", c.TradeSymbol},
                                                             {"ship", ship->Ship},
                                                             {"buy_wp", buy},
                                                             {"destination", c.Destination}});
    return std::nullopt;
  }
  const int64_t hold = std::max(1, ship->Load.CargoCapacity);
  // Rounds up: 100 units with a hold of 40 give (100 + 39) / 40 = 3 loads.
  const int64_t loads = (remaining + hold - 1) / hold;
  // Three loads mean one flight out, three to the destination, two back and two waits of a tick.
  // The return after the last load is not counted, as the contract is done by then.
  const double seconds =
      out->Seconds + double(loads) * there->Seconds +
      double(loads - 1) * (back->Seconds + std::chrono::duration<double>(kTickInterval).count());
  // The same count for fuel: with 10 out, 20 there and 20 back, three loads burn 10 + 60 + 40 =
  // 110.
  const int64_t fuel = out->Fuel + loads * there->Fuel + (loads - 1) * back->Fuel;
  worth.RunHours = seconds / 3600;
  // Negative for an offer whose deadline has gone by, which the next check then also turns down.
  const double hours_left =
      std::chrono::duration<double, std::ratio<3600>>(c.Deadline - clock_.Now()).count();
  if (worth.RunHours >= hours_left) {
    log_.Info("contract skipped: the run would miss the deadline",
              {{"contract_id", c.ID},
               {"trade_symbol", c.TradeSymbol},
               {"run_hours", worth.RunHours},
               {"hours_remaining", hours_left}});
    return std::nullopt;
  }
  if (!per_hour) per_hour = trading_.PerHour(ship->Load.CargoCapacity, ship->Load.FuelCapacity);
  worth.FuelCost = std::llround(double(fuel) * flights_.FuelPrice());
  // A negative trading rate counts as zero, so poor trading cannot make a contract look better
  // than it is.
  worth.TradingForgone = std::llround(std::max(0.0, *per_hour) * worth.RunHours);
  // For example, a payment of 10000 less 6000 for goods, 200 for fuel and 3000 for two hours of
  // trading at 1500 leaves 800.
  worth.Profit = payment - worth.GoodsCost - worth.FuelCost - worth.TradingForgone;
  if (worth.Profit > 0) return worth;
  // Logged only when the goods alone would have left a gain; an offer that pays no more than its
  // goods is passed over silently.
  if (payment > worth.GoodsCost) {
    // It pays, but the ship earns more trading meanwhile.
    log_.Info("contract skipped: not worth the ship's time",
              {{"contract_id", c.ID},
               {"trade_symbol", c.TradeSymbol},
               {"profit", worth.Profit},
               {"fuel_cost", worth.FuelCost},
               {"trading_forgone", worth.TradingForgone},
               {"run_hours", worth.RunHours}});
  }
  return std::nullopt;
}

// Chooses among traders and haulers without a pending override action and with a cargo hold. It
// changes nothing, so it serves both for valuing offers and for staffing.
std::optional<ContractManager::Pick> ContractManager::PickShipLocked() {
  if (!get_ships_ || roles_ == nullptr) return std::nullopt;
  std::optional<Pick> best;
  // Smaller is better: a trader mid-trip would take its cargo along, a hold in use
  // leaves less room for the goods, and a hauler serves its group.
  auto rank = [&](const Pick& p) {
    const bool on_trip = p.Role == strategy::kRoleTrader && trading_.OnTrip(p.Ship);
    // Compared from left to right, false before true. An empty hauler (false, false, true) beats a
    // trader with cargo between trips (false, true, false), which in turn beats an empty trader on
    // a trip (true, false, false).
    return std::make_tuple(on_trip, p.Load.CargoUnits > 0, p.Role != strategy::kRoleTrader);
  };
  std::optional<std::tuple<bool, bool, bool>> best_rank;
  for (const auto& [symbol, accessor] : get_ships_()) {
    if (!accessor || accessor->HasOverrideAction()) continue;
    const strategy::ShipRole role = roles_->GetRole(symbol);
    // This also rules out a ship that is already a contract runner.
    if (role != strategy::kRoleTrader && role != strategy::kRoleHauler) continue;
    Pick p{.Ship = symbol,
           .Role = role,
           .Location = accessor->WaypointSymbol(),
           .Load = accessor->Load()};
    if (p.Load.CargoCapacity <= 0) continue;
    const auto r = rank(p);
    // The table is ordered by symbol: the first of equal rank stays.
    if (!best_rank || r < *best_rank) {
      best_rank = r;
      best = std::move(p);
    }
  }
  return best;
}

// Every early return without a ship leaves AssignedShipID empty, which makes Tick call this again
// at the next interval.
void ContractManager::AssignShipLocked(std::stop_token stop) {
  if (!active_) return;
  ActiveContract& active = *active_;

  // With no hauler in any group, a mining good falls through to the market purchase below, like
  // any other good.
  if (IsMiningGood(active.TradeSymbol)) {
    for (const taskgroup::ExtractionGroup& g : registry_.ListGroups()) {
      if (g.HaulerShipID.empty()) continue;
      // The group's sell trips go to the contract's destination until the contract
      // is done; its hauler delivers by selling there.
      active.IsMiningSourced = true;
      // Saved before the redirect overwrites it; CompleteContractLocked and DropExpiredLocked put
      // it back from here.
      active.OriginalSellWp = g.SellWaypoint;
      active.GroupID = g.ID;
      active.AssignedShipID = g.HaulerShipID;
      registry_.SetSellWaypoint(g.ID, active.Destination);
      log_.Info("contract: redirected hauler for mining-sourced contract",
                {{"contract_id", active.ID},
                 {"hauler", g.HaulerShipID},
                 {"group", g.ID},
                 {"destination", active.Destination}});
      return;
    }
  }

  if (!get_ships_ || roles_ == nullptr) {
    log_.Warn("contract: no ship accessor or strategy router, cannot assign trader");
    return;
  }
  const std::optional<Pick> pick = PickShipLocked();
  if (!pick) {
    log_.Warn("contract: no available trader or hauler for assignment");
    return;
  }
  const std::string chosen = pick->Ship;

  auto source = market_store_.GetBestBuyPrice(stop, active.TradeSymbol);
  if (!source || source->WaypointSymbol.empty()) {
    log_.Warn("contract: no market data for buy waypoint", {{"trade_symbol", active.TradeSymbol}});
    return;
  }

  const strategy::ShipRole previous_role = pick->Role;
  RoleAssigner* roles = roles_;
  const obs::Logger log = log_;
  // Captures copies and the role assigner, not the manager, so it reads neither active_ nor mu_
  // and does not depend on what the manager is doing when the run ends. The assigner must outlive
  // the runner.
  auto on_complete = [roles, log, chosen, previous_role, id = active.ID](RunEnd end) {
    // The role goes back however the run ended; only the log line differs.
    roles->AssignRole(chosen, previous_role);
    if (end == RunEnd::kFulfilled) {
      log.Info("contract: restored ship role after fulfillment",
               {{"ship", chosen}, {"role", previous_role}});
      return;
    }
    // The manager's next tick sees the ship gone and staffs the contract again.
    log.Warn("contract: purchase brought nothing, ship released",
             {{"contract_id", id},
              {"ship", chosen},
              {"role", previous_role},
              {"attempts", ContractRunnerStrategy::kPurchaseAttempts}});
  };
  // The runner is made for what is still owed: with 20 of 30 units delivered it buys and delivers
  // at most 10. The flag for a hold in use lets it sell off other cargo when a purchase brings
  // nothing.
  auto runner = std::make_shared<ContractRunnerStrategy>(
      active.ID, active.TradeSymbol, source->WaypointSymbol, active.Destination,
      active.UnitsRequired - active.UnitsFulfilled, chosen, pick->Load.CargoUnits > 0,
      std::move(on_complete));
  // Registered before the role is assigned, so the ship does not take on the role while a previous
  // contract's strategy still answers for it.
  roles_->RegisterStrategy(strategy::kRoleContractRunner, std::move(runner));
  roles_->AssignRole(chosen, strategy::kRoleContractRunner);
  active.AssignedShipID = chosen;
  active.PreviousRole = previous_role;
  log_.Info("contract: assigned ship for contract", {{"contract_id", active.ID},
                                                     {"ship", chosen},
                                                     {"previous_role", previous_role},
                                                     {"buy_wp", source->WaypointSymbol}});
}

bool ContractManager::RunnerReleasedLocked() {
  // A redirected hauler keeps its own role throughout; only a runner ship changes.
  if (active_->IsMiningSourced || roles_ == nullptr) return false;
  // Any role but the runner's counts as released, whether the callback gave the old one back or
  // something else moved the ship on.
  return roles_->GetRole(active_->AssignedShipID) != strategy::kRoleContractRunner;
}

// Relies on the game's counts, not on what the runner reported: units still owed call for another
// run, and none owed leaves only the fulfilment to send.
void ContractManager::ResumeReleasedLocked(std::stop_token stop, const ContractInfo& fetched) {
  const int owed = fetched.UnitsRequired - fetched.UnitsFulfilled;
  if (owed > 0) {
    // The run ended short (a hold too full for every unit, a refused delivery): staff
    // the contract again for what the game still expects.
    log_.Warn("contract: runner released before fulfillment, staffing again",
              {{"contract_id", active_->ID},
               {"ship", active_->AssignedShipID},
               {"units_fulfilled", fetched.UnitsFulfilled},
               {"units_required", fetched.UnitsRequired}});
    // Without the fresh counts the next runner would be made for units the game already has.
    active_->UnitsRequired = fetched.UnitsRequired;
    active_->UnitsFulfilled = fetched.UnitsFulfilled;
    // Cleared first, so that if no ship can be found now, Tick sees an unstaffed contract and
    // retries.
    active_->AssignedShipID.clear();
    active_->PreviousRole.clear();
    AssignShipLocked(stop);
    return;
  }
  // Every unit is delivered but the fulfilment never reached the game.
  log_.Info("contract: all units delivered, fulfilling", {{"contract_id", active_->ID}});
  // On failure active_ keeps its ship, so the next tick comes back here and sends the fulfilment
  // again, unless the deadline has passed by then.
  auto answer = api_.FulfillContractWithResponse(stop, active_->ID);
  if (!answer) {
    log_.Error("contract: fulfill failed",
               {{"contract_id", active_->ID}, {"error", answer.error()}});
    return;
  }
  if (!answer->JSON200) {
    log_.Error(
        "contract: fulfill: unexpected response",
        {{"contract_id", active_->ID}, {"status", answer->StatusCode()}, {"body", answer->Body}});
    return;
  }
  CompleteContractLocked();
}

// The moment of the deadline itself already counts as passed.
bool ContractManager::DeadlinePassed(core::TimePoint deadline) const {
  return clock_.Now() >= deadline;
}

void ContractManager::LogExpiredOnceLocked(const std::string& id, core::TimePoint deadline) {
  // The insert reports false for an ID already in the set, which keeps a contract listed tick
  // after tick from being logged each time.
  if (!expired_logged_.insert(id).second) return;
  log_.Warn("contract: deadline passed, giving up contract",
            {{"contract_id", id}, {"deadline", deadline}});
}

// Undoes the staffing before forgetting the contract: once active_ is reset, the group's old sell
// waypoint and the ship's old role are no longer known here.
void ContractManager::DropExpiredLocked() {
  if (!active_) return;
  LogExpiredOnceLocked(active_->ID, active_->Deadline);
  if (active_->IsMiningSourced) {
    if (!active_->GroupID.empty() && !active_->OriginalSellWp.empty()) {
      registry_.SetSellWaypoint(active_->GroupID, active_->OriginalSellWp);
      log_.Info("contract: restored hauler SellWaypoint",
                {{"group", active_->GroupID}, {"waypoint", active_->OriginalSellWp}});
    }
  } else if (!active_->AssignedShipID.empty() && roles_ != nullptr &&
             !active_->PreviousRole.empty() &&
             roles_->GetRole(active_->AssignedShipID) == strategy::kRoleContractRunner) {
    // The runner strategy will never finish, so its callback will never give the role
    // back. A ship the fleet has already moved on keeps its new role.
    roles_->AssignRole(active_->AssignedShipID, active_->PreviousRole);
    log_.Info("contract: restored ship role after deadline",
              {{"ship", active_->AssignedShipID}, {"role", active_->PreviousRole}});
  }
  active_.reset();
}

// Only logs; it changes neither the contract nor its ship. Without a credits callback it takes the
// quieter debug line.
void ContractManager::CheckDeadlineLocked() {
  if (!active_) return;
  const double hours_remaining =
      std::chrono::duration<double, std::ratio<3600>>(active_->Deadline - clock_.Now()).count();
  if (get_credits_) {
    const int64_t credits = get_credits_();
    // What is at stake is the contract's whole reward; a miss that would cost more than
    // a twentieth of the treasury is worth shouting about.
    const int64_t penalty_proxy = active_->RewardTotal;
    // With 100000 credits the threshold is 5000: a reward of 6000 gives the warning, one of
    // exactly 5000 does not.
    const auto threshold = static_cast<int64_t>(static_cast<double>(credits) * kEscalationShare);
    if (penalty_proxy > threshold) {
      log_.Warn("contract: DEADLINE ESCALATION - penalty exceeds 5% of credits",
                {{"contract_id", active_->ID},
                 {"penalty_proxy", penalty_proxy},
                 {"credits", credits},
                 {"threshold", threshold},
                 {"hours_remaining", hours_remaining}});
      return;
    }
  }
  log_.Debug("contract: deadline soft",
             {{"contract_id", active_->ID}, {"hours_remaining", hours_remaining}});
}

void ContractManager::CompleteContractLocked() {
  if (!active_) return;
  // Skipped when the group had no sell waypoint before the redirect, as there is then nothing to
  // put back.
  if (active_->IsMiningSourced && !active_->GroupID.empty() && !active_->OriginalSellWp.empty()) {
    registry_.SetSellWaypoint(active_->GroupID, active_->OriginalSellWp);
    log_.Info("contract: restored hauler SellWaypoint",
              {{"group", active_->GroupID}, {"waypoint", active_->OriginalSellWp}});
  }
  // A runner ship gets its role back from its strategy's completion callback.
  log_.Info("contract: fulfilled",
            {{"contract_id", active_->ID}, {"reward", active_->RewardTotal}});
  // Reset last, since the lines above read it. From the next tick on, other contracts can be taken
  // up.
  active_.reset();
}

}  // namespace contract
