// ContractManager: works one procurement contract at a time. Every five minutes it
// reads the agent's contracts from the game (every page), keeps track of the active
// contract, accepts the most profitable new procurement contract when it has none, and
// staffs the active one: a contract for a mined good redirects an extraction group's
// hauler to the contract's destination; any other gets a trader or a hauler with the
// role "CONTRACT_RUNNER" and a fresh ContractRunnerStrategy that buys the good and
// delivers it. The ship staffed is one not on a trading trip where another could go,
// and one with an empty hold where there is one. An offer is accepted only when the
// credits can pay for its goods and its payment, less the goods, the fuel and what the
// ship would earn trading for as long as the run takes, is above 0, and when that run
// ends before the deadline. It watches the deadline and notices fulfilment. A runner
// ship handed back before the contract is fulfilled (its run ended short, or its
// purchases brought nothing) is replaced for the units still owed at the next tick, or,
// with none owed, the manager fulfils the contract itself. A contract whose deadline
// has passed can no longer be delivered: it is given up, never kept or picked up again.
//
// Its game calls go through the dispatcher (ClientContractAPI), so they wait their turn
// behind the ships' calls. Run belongs to one background thread; every step of a tick
// runs under the manager's one lock, which the tick holds throughout, game calls
// included. The collaborators below do
// their own locking (the trading view and the flights are called with the manager's
// lock held, and never call back); the completion callback handed to a runner strategy
// runs on that ship's runner thread and touches only the role assigner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "api/client.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "dispatcher/call.h"
#include "dispatcher/dispatcher.h"
#include "market/store.h"
#include "obs/log.h"
#include "ship/action.h"
#include "strategy/role.h"
#include "strategy/router.h"
#include "taskgroup/group.h"

namespace contract {

// The contract calls of the game client. api::ClientWithResponses offers them under
// these names; ClientContractAPI adapts it.
class ContractAPI {
 public:
  virtual ~ContractAPI() = default;
  virtual core::Result<api::GetContractsResponse> GetContractsWithResponse(
      std::stop_token stop, const api::GetContractsParams& params) = 0;
  virtual core::Result<api::AcceptContractResponse> AcceptContractWithResponse(
      std::stop_token stop, const std::string& contract_id) = 0;
  virtual core::Result<api::DeliverContractResponse> DeliverContractWithResponse(
      std::stop_token stop, const std::string& contract_id, const std::string& ship_symbol,
      const std::string& trade_symbol, int units) = 0;
  virtual core::Result<api::FulfillContractResponse> FulfillContractWithResponse(
      std::stop_token stop, const std::string& contract_id) = 0;
};

// The agent's game client as the manager sees it, through the dispatcher like every
// call that carries the agent's token: the calls share the fleet's budget, wait their
// turn and are counted with the rest. A listing may be repeated; an acceptance, a
// delivery or a fulfilment whose answer was lost is not repeated. Shares the client's
// state (none that changes) and the dispatcher, so it is as thread-safe as they are.
class ClientContractAPI final : public ContractAPI {
 public:
  ClientContractAPI(const api::ClientWithResponses& client, dispatcher::RequestDispatcher& disp)
      : client_(client), disp_(disp) {}

  core::Result<api::GetContractsResponse> GetContractsWithResponse(
      std::stop_token stop, const api::GetContractsParams& params) override {
    return Call<api::GetContractsResponse>(
        std::move(stop), dispatcher::Repeat::kRepeatable,
        [params](api::ClientWithResponses& c, std::stop_token s) {
          return c.GetContractsWithResponse(s, params);
        });
  }
  core::Result<api::AcceptContractResponse> AcceptContractWithResponse(
      std::stop_token stop, const std::string& contract_id) override {
    return Call<api::AcceptContractResponse>(
        std::move(stop), dispatcher::Repeat::kNotRepeatable,
        [contract_id](api::ClientWithResponses& c, std::stop_token s) {
          return c.AcceptContractWithResponse(s, contract_id);
        });
  }
  core::Result<api::DeliverContractResponse> DeliverContractWithResponse(
      std::stop_token stop, const std::string& contract_id, const std::string& ship_symbol,
      const std::string& trade_symbol, int units) override {
    return Call<api::DeliverContractResponse>(
        std::move(stop), dispatcher::Repeat::kNotRepeatable,
        [contract_id, ship_symbol, trade_symbol, units](api::ClientWithResponses& c,
                                                        std::stop_token s) {
          return c.DeliverContractWithResponse(s, contract_id, ship_symbol, trade_symbol, units);
        });
  }
  core::Result<api::FulfillContractResponse> FulfillContractWithResponse(
      std::stop_token stop, const std::string& contract_id) override {
    return Call<api::FulfillContractResponse>(
        std::move(stop), dispatcher::Repeat::kNotRepeatable,
        [contract_id](api::ClientWithResponses& c, std::stop_token s) {
          return c.FulfillContractWithResponse(s, contract_id);
        });
  }

 private:
  template <class Rec, class Op>
  core::Result<Rec> Call(std::stop_token stop, dispatcher::Repeat repeat, Op op) {
    return dispatcher::Call<Rec>(disp_, std::move(stop), dispatcher::PriorityNormal, repeat,
                                 client_, std::move(op));
  }

  api::ClientWithResponses client_;  // a handle on the shared client
  dispatcher::RequestDispatcher& disp_;
};

// The extraction groups, as far as the manager needs them: which exist (copies), and
// where a group sells its output.
class GroupLister {
 public:
  virtual ~GroupLister() = default;
  virtual std::vector<taskgroup::ExtractionGroup> ListGroups() = 0;
  virtual void SetSellWaypoint(const std::string& group_id, const std::string& waypoint) = 0;
};

// Who gives ships their roles and serves each role: the strategy router.
class RoleAssigner {
 public:
  virtual ~RoleAssigner() = default;
  virtual void AssignRole(const std::string& ship, const strategy::ShipRole& role) = 0;
  virtual strategy::ShipRole GetRole(const std::string& ship) = 0;
  virtual void RegisterStrategy(const strategy::ShipRole& role,
                                std::shared_ptr<ship::ActionProvider> provider) = 0;
};

class RouterRoleAssigner final : public RoleAssigner {
 public:
  explicit RouterRoleAssigner(strategy::StrategyRouter& router) : router_(router) {}
  void AssignRole(const std::string& ship, const strategy::ShipRole& role) override {
    router_.AssignRole(ship, role);
  }
  strategy::ShipRole GetRole(const std::string& ship) override { return router_.GetRole(ship); }
  void RegisterStrategy(const strategy::ShipRole& role,
                        std::shared_ptr<ship::ActionProvider> provider) override {
    router_.RegisterStrategy(role, std::move(provider));
  }

 private:
  strategy::StrategyRouter& router_;
};

// A ship's hold and tank as its runner last saw them (capacity 0: no hold, or no tank).
struct ShipLoad {
  int CargoUnits = 0;
  int CargoCapacity = 0;
  int FuelCapacity = 0;
};

// One ship as the manager sees it: a ship runner.
class ShipAccessor {
 public:
  virtual ~ShipAccessor() = default;
  virtual bool HasOverrideAction() const = 0;
  virtual void SetOverrideAction(ship::Action action) = 0;
  virtual std::string ShipID() const = 0;
  virtual std::string WaypointSymbol() const = 0;
  virtual ShipLoad Load() const = 0;
};

// The traders' side of the fleet, as the manager weighs a contract against trading.
class TradingView {
 public:
  virtual ~TradingView() = default;
  // Whether the trader is on a trip: it holds a lane, bought or about to buy.
  virtual bool OnTrip(const std::string& ship) = 0;
  // What a hull of `cargo` units and `fuel_capacity` is expected to earn trading now,
  // in credits per hour of game time; 0 when no lane pays.
  virtual double PerHour(int cargo, int fuel_capacity) = 0;
};

// One cruise flight as the manager estimates it.
struct Leg {
  double Seconds = 0;
  int Fuel = 0;
};

// Flights as the manager estimates a contract run.
class RunFlights {
 public:
  virtual ~RunFlights() = default;
  // `ship`'s cruise from `from` to `to`; nothing when the way is not known.
  virtual std::optional<Leg> Cruise(const std::string& ship, const std::string& from,
                                    const std::string& to) = 0;
  // What a unit of fuel costs.
  virtual double FuelPrice() = 0;
};

// The agent's credits.
using CreditsFunc = std::function<int64_t()>;
// The fleet's ships by symbol.
using ShipTable = std::map<std::string, std::shared_ptr<ShipAccessor>>;
using ShipsFunc = std::function<ShipTable()>;

// Whether contracts for `trade_symbol` are supplied by the extraction groups.
bool IsMiningGood(const std::string& trade_symbol);

// Everything the manager works with. The references must outlive the manager.
struct ManagerDeps {
  ContractAPI& API;
  market::MarketPricer& Markets;
  GroupLister& Groups;
  RoleAssigner* Roles = nullptr;  // null: no trader or hauler can be staffed
  CreditsFunc Credits;            // empty: the credits are not checked
  ShipsFunc Ships;                // empty: no trader or hauler can be staffed
  TradingView& Trading;
  RunFlights& Flights;
  core::Clock& Clock;
  obs::Logger Log;  // its records get "component" = "contract_manager"
};

class ContractManager {
 public:
  static constexpr core::Duration kTickInterval = std::chrono::seconds(300);
  // The game's page size, and how many pages a listing reads at most: an agent with
  // more contracts than that is beyond anything the game hands out.
  static constexpr int kContractPageLimit = 20;
  static constexpr int kMaxContractPages = 50;

  explicit ContractManager(ManagerDeps deps);
  ContractManager(const ContractManager&) = delete;
  ContractManager& operator=(const ContractManager&) = delete;

  // One tick at once, then one every kTickInterval on the clock, until `stop` fires.
  void Run(std::stop_token stop) EXCLUDES(mu_);

 private:
  // One fetched contract, flattened; only its first delivery entry counts.
  struct ContractInfo {
    std::string ID;
    std::string ContractType;
    bool Accepted = false;
    bool Fulfilled = false;
    std::string TradeSymbol;  // empty without delivery entries
    std::string Destination;
    int UnitsRequired = 0;
    int UnitsFulfilled = 0;
    int64_t OnAccepted = 0;
    int64_t OnFulfilled = 0;
    core::TimePoint Deadline{};
  };

  // The contract being worked.
  struct ActiveContract {
    std::string ID;
    std::string TradeSymbol;
    std::string Destination;
    int UnitsRequired = 0;
    int UnitsFulfilled = 0;
    core::TimePoint Deadline{};
    int64_t RewardTotal = 0;
    std::string AssignedShipID;       // empty until staffed
    strategy::ShipRole PreviousRole;  // of a runner ship, before it was staffed
    bool IsMiningSourced = false;
    std::string OriginalSellWp;  // the redirected group's sell waypoint before
    std::string GroupID;         // the redirected group
  };

  // The ship the manager would staff now, as it stands.
  struct Pick {
    std::string Ship;
    strategy::ShipRole Role;
    std::string Location;
    ShipLoad Load;
  };

  // What working a contract is expected to bring: the payment less the goods, the fuel
  // and what the ship would have earned trading for as long as the run takes.
  struct Valuation {
    int64_t Profit = 0;
    int64_t GoodsCost = 0;
    int64_t FuelCost = 0;
    int64_t TradingForgone = 0;
    double RunHours = 0;
  };

  static ActiveContract ActiveFrom(const ContractInfo& c);

  void Tick(std::stop_token stop) EXCLUDES(mu_);
  core::Result<std::vector<ContractInfo>> FetchContracts(std::stop_token stop) REQUIRES(mu_);
  // What the contract would bring, when it is worth accepting: worked by `ship`, paid
  // for out of `credits` (unchecked when unknown), against trading at `per_hour` (read
  // once a contract needs it).
  std::optional<Valuation> EvaluateProcurement(std::stop_token stop, const ContractInfo& c,
                                               const std::optional<Pick>& ship,
                                               std::optional<int64_t> credits,
                                               std::optional<double>& per_hour) REQUIRES(mu_);
  // The trader or hauler to staff: free of override actions and with a hold; one not on
  // a trip before one on a trip, then one with an empty hold, then a trader before a
  // hauler, then by symbol. Nothing when none is free.
  std::optional<Pick> PickShipLocked() REQUIRES(mu_);
  void AssignShipLocked(std::stop_token stop) REQUIRES(mu_);
  void CheckDeadlineLocked() REQUIRES(mu_);
  void CompleteContractLocked() REQUIRES(mu_);
  // Whether the active contract's runner ship has been given another role (its run
  // ended, or the fleet took it back) while the contract is not yet fulfilled.
  bool RunnerReleasedLocked() REQUIRES(mu_);
  // For a released runner: staffs the contract again for the units the game still
  // expects, or fulfils it when none are left.
  void ResumeReleasedLocked(std::stop_token stop, const ContractInfo& fetched) REQUIRES(mu_);
  void AcceptBestLocked(std::stop_token stop, const std::vector<ContractInfo>& contracts)
      REQUIRES(mu_);
  bool AnyGroupHasHauler();
  bool DeadlinePassed(core::TimePoint deadline) const;
  // Drops the active contract, whose deadline has passed: the redirected group gets its
  // sell waypoint back, a runner ship its previous role.
  void DropExpiredLocked() REQUIRES(mu_);
  // Logs, once per contract, that its deadline has passed and it is given up.
  void LogExpiredOnceLocked(const std::string& id, core::TimePoint deadline) REQUIRES(mu_);

  // Constant after construction.
  ContractAPI& api_;
  market::MarketPricer& market_store_;
  GroupLister& registry_;
  RoleAssigner* const roles_;
  const CreditsFunc get_credits_;
  const ShipsFunc get_ships_;
  TradingView& trading_;
  RunFlights& flights_;
  core::Clock& clock_;
  const obs::Logger log_;

  // State below is protected by mu_.
  core::Mutex mu_;
  std::optional<ActiveContract> active_ GUARDED_BY(mu_);
  std::set<std::string> expired_logged_ GUARDED_BY(mu_);
};

}  // namespace contract
