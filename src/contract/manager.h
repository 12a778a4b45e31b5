// ContractManager: works one procurement contract at a time. Every five minutes it
// reads the agent's contracts from the game, keeps track of the active contract,
// accepts the most profitable new procurement contract when it has none, and staffs
// the active one: a contract for a mined good redirects an extraction group's hauler
// to the contract's destination; any other gets a trader (else a hauler) with the role
// "CONTRACT_RUNNER" and a fresh ContractRunnerStrategy that buys the good and delivers
// it. It watches the deadline and notices fulfilment. A runner ship handed back before
// the contract is fulfilled is replaced for the units still owed, or, with none owed,
// the manager fulfils the contract itself. A contract whose deadline has passed can no
// longer be delivered: it is given up, never kept or picked up again.
//
// The manager calls the game client directly, not through the dispatcher. Run belongs
// to one background thread; every step of a tick runs under the manager's one lock,
// which the tick holds throughout, game calls included. The collaborators below do
// their own locking; the completion callback handed to a runner strategy runs on that
// ship's runner thread and touches only the role assigner.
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

// The agent's game client as the manager sees it. Shares the client's state (none
// that changes), so it is as thread-safe as the client.
class ClientContractAPI final : public ContractAPI {
 public:
  explicit ClientContractAPI(const api::ClientWithResponses& client) : client_(client) {}

  core::Result<api::GetContractsResponse> GetContractsWithResponse(
      std::stop_token stop, const api::GetContractsParams& params) override {
    return client_.GetContractsWithResponse(std::move(stop), params);
  }
  core::Result<api::AcceptContractResponse> AcceptContractWithResponse(
      std::stop_token stop, const std::string& contract_id) override {
    return client_.AcceptContractWithResponse(std::move(stop), contract_id);
  }
  core::Result<api::DeliverContractResponse> DeliverContractWithResponse(
      std::stop_token stop, const std::string& contract_id, const std::string& ship_symbol,
      const std::string& trade_symbol, int units) override {
    return client_.DeliverContractWithResponse(std::move(stop), contract_id, ship_symbol,
                                               trade_symbol, units);
  }
  core::Result<api::FulfillContractResponse> FulfillContractWithResponse(
      std::stop_token stop, const std::string& contract_id) override {
    return client_.FulfillContractWithResponse(std::move(stop), contract_id);
  }

 private:
  api::ClientWithResponses client_;  // a handle on the shared client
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

// One ship as the manager sees it: a ship runner.
class ShipAccessor {
 public:
  virtual ~ShipAccessor() = default;
  virtual bool HasOverrideAction() const = 0;
  virtual void SetOverrideAction(ship::Action action) = 0;
  virtual std::string ShipID() const = 0;
  virtual std::string WaypointSymbol() const = 0;
};

// The agent's credits.
using CreditsFunc = std::function<int64_t()>;
// The fleet's ships by symbol.
using ShipTable = std::map<std::string, std::shared_ptr<ShipAccessor>>;
using ShipsFunc = std::function<ShipTable()>;

// Whether contracts for `trade_symbol` are supplied by the extraction groups.
bool IsMiningGood(const std::string& trade_symbol);

class ContractManager {
 public:
  static constexpr core::Duration kTickInterval = std::chrono::seconds(300);
  // The game's page size, and how many pages a listing reads at most: an agent with
  // more contracts than that is beyond anything the game hands out.
  static constexpr int kContractPageLimit = 20;
  static constexpr int kMaxContractPages = 50;

  // `roles` may be null and `ships` empty: then no trader or hauler can be staffed.
  // Every reference must outlive the manager. The logger's records carry
  // "component" = "contract_manager".
  ContractManager(ContractAPI& api, market::MarketPricer& market_store, GroupLister& registry,
                  RoleAssigner* roles, CreditsFunc get_credits, ShipsFunc get_ships,
                  core::Clock& clock, obs::Logger log);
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

  static ActiveContract ActiveFrom(const ContractInfo& c);

  void Tick(std::stop_token stop) EXCLUDES(mu_);
  core::Result<std::vector<ContractInfo>> FetchContracts(std::stop_token stop) REQUIRES(mu_);
  // Whether the contract is worth accepting, and its expected profit.
  std::pair<bool, int64_t> EvaluateProcurement(std::stop_token stop, const ContractInfo& c)
      REQUIRES(mu_);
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
  core::Clock& clock_;
  const obs::Logger log_;

  // State below is protected by mu_.
  core::Mutex mu_;
  std::optional<ActiveContract> active_ GUARDED_BY(mu_);
  std::set<std::string> expired_logged_ GUARDED_BY(mu_);
};

}  // namespace contract
