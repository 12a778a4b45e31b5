// TradePlan: the fleet's one plan of which trader works which lane. It keeps the lanes
// the stored prices offer (a good bought where a market exports it and sold where
// another imports it) and, for each trader, the lane it works and the units it plans
// to carry. A trader asking for a lane is offered the lanes that no other trader works
// with the same good at the same buy market or at the same sell market, scored for its
// hold and its position in credits per hour (lanes.h); only when no such lane pays is
// it offered a lane another works, planned with the other's cargo counted against the
// prices. The route policy (the learner, or the plain best estimate) picks among the
// best offers.
//
// Thread-safe. One mutex guards the lanes and the assignments. Lock order: the trading
// strategy's lock, then this one, then the learner's. The market outlook, the flight
// outlook and the hop estimator are called with no lock of the plan held; the policy is
// called with it held.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "market/routes.h"
#include "nav/flight.h"
#include "notice/notice.h"
#include "obs/log.h"
#include "strategy/lanes.h"
#include "strategy/route_policy.h"

namespace strategy {

// What the plan knows of a good at a market beyond its stored quotes: what a buyer
// and a seller are expected to get now, how far a transaction moves the prices, and the
// units the fleet is expected to go on buying and selling there while a move made now
// wears off.
struct MarketFigures {
  int PurchasePrice = 0;
  int SellPrice = 0;
  int TradeVolume = 0;
  double BuyImpact = 0;
  double SellImpact = 0;
  double LaterBought = 0;
  double LaterSold = 0;
};

// The market model as the plan reads it. Nothing: the model has never seen the good
// there, and the stored quotes stand with default impact.
class MarketOutlook {
 public:
  virtual ~MarketOutlook() = default;
  virtual std::optional<MarketFigures> Figures(const std::string& waypoint,
                                               const std::string& good) = 0;
};

// How long a ship's hop of a given length takes in a flight mode, what fuel it
// burns, what a unit of fuel costs, and how long a game call keeps a ship waiting now
// (at least kSecondsPerCall).
class FlightOutlook {
 public:
  virtual ~FlightOutlook() = default;
  virtual double Seconds(const std::string& ship, int distance, nav::FlightMode mode) = 0;
  virtual int Fuel(const std::string& ship, int distance, nav::FlightMode mode) = 0;
  virtual double FuelPrice() = 0;
  virtual double SecondsPerCall() = 0;
};

// The impact a market is taken to have before the model has seen it.
inline constexpr double kUnseenImpact = 0.03;
// The most lanes kept after a refresh, and offered to the policy at a choice.
inline constexpr size_t kMaxLanes = 200;
inline constexpr size_t kMaxOffers = 8;
// The hold the lanes are first ranked for, before each trader's own is planned.
inline constexpr int kNominalHold = 40;

// A trader asking for its next lane.
struct TraderAsk {
  std::string Ship;
  std::string Location;    // empty when unknown
  int Cargo = 0;           // hold capacity
  int FuelCapacity = 0;    // 0: flies without fuel
  std::string AvoidBuyAt;  // a buy market whose price just turned against the trader
};

// A lane handed to a trader: where to buy and sell, how much, the flight modes of the
// two legs and what the plan expects of it.
struct LaneAssignment {
  std::string BuyWaypoint;
  std::string SellWaypoint;
  std::string Good;
  int Units = 0;
  nav::FlightMode OutMode = nav::FlightMode::kCruise;
  nav::FlightMode LoadedMode = nav::FlightMode::kCruise;
  LaneEconomy Economy;  // as planned; the buy check re-plans with the prices it finds
  TripLegs Legs;
  double PerHour = 0;  // the scorer's estimate
  // The same before fuel: what a trip's sales less its purchases are expected to earn
  // an hour, the figure a trip's own earnings are held against.
  double GrossPerHour = 0;
  double PlannedCost = 0;  // of the planned purchase
  double Seconds = 0;      // the trip's planned time, both legs and the calls
  int64_t Spent = 0;       // on purchases so far

  std::string Key() const { return LaneKey(BuyWaypoint, SellWaypoint, Good); }
};

// A lane as the dashboard shows it: its quotes and the traders working it.
struct LaneView {
  market::TradeRoute Route;
  std::vector<std::string> Ships;
};

class TradePlan final : public notice::NoticeSink {
 public:
  // All of them must outlive the plan.
  TradePlan(MarketOutlook& markets, FlightOutlook& flights, market::RouteEstimator& hops,
            RoutePolicy& policy, obs::Logger log);
  TradePlan(const TradePlan&) = delete;
  TradePlan& operator=(const TradePlan&) = delete;

  // Hears the agent's credits and the traders' purchases, which set what a trader may
  // still spend; other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);
  // What `ship` may spend on a purchase: the credits last seen less what the other
  // traders' planned purchases will still take; unlimited before credits are seen.
  double Budget(const std::string& ship) const EXCLUDES(mu_);

  // Replaces the lanes by those the stored prices offer now; on a read error the old
  // lanes stay and the error is returned.
  core::Result<void> Refresh(std::stop_token stop, market::PriceLists& prices) EXCLUDES(mu_);

  // The lane the policy picks for the trader among the best offers, now recorded as
  // the trader's; nothing when no lane pays (the trader then holds none).
  std::optional<LaneAssignment> Assign(const TraderAsk& ask) EXCLUDES(mu_);
  // The trader works no lane any more (its trip is over or given up).
  void Release(const std::string& ship) EXCLUDES(mu_);

  // For a hull of `cargo` units: the expected profit per hour of the best lane no
  // trader works, from the buy market; 0 when none pays.
  double BestFreePerHour(int cargo, int fuel_capacity) EXCLUDES(mu_);
  // What one cargo costs on every lane being worked, added up: the credits the traders
  // need for their next purchases.
  double CargoCapital() const EXCLUDES(mu_);
  // Whether `ship` holds a lane now: its trip is planned or under way.
  bool Works(const std::string& ship) const EXCLUDES(mu_);
  // Every market the lanes being worked buy or sell at.
  std::set<std::string> MarketsInUse() const EXCLUDES(mu_);

  // The markets importing `good` and the price each is expected to pay, best first.
  std::vector<std::pair<std::string, int>> Buyers(const std::string& good) EXCLUDES(mu_);
  // The other goods of the lanes from `buy` to `sell`, best margin first.
  std::vector<market::TradeRoute> SideGoods(const std::string& buy, const std::string& sell,
                                            const std::string& good) const EXCLUDES(mu_);

  std::vector<LaneView> Lanes() const EXCLUDES(mu_);

 private:
  struct Lane {
    market::TradeRoute Route;  // stored quotes and the hop's length
    LaneEconomy Economy;       // with the model's figures where it has them
  };
  using LaneList = std::shared_ptr<const std::vector<Lane>>;

  struct Scored {
    size_t Index = 0;
    TripPlan Trip;
    TripLegs Legs;
    nav::FlightMode OutMode = nav::FlightMode::kCruise;
    nav::FlightMode LoadedMode = nav::FlightMode::kCruise;
  };

  // A lane as it stands for one trader now, read with no lock held: its markets as the
  // model sees them at this moment (a scan since the last refresh counts at once), and
  // what its two legs take in CRUISE ([0]) and BURN ([1]).
  struct LaneNow {
    LaneEconomy Economy;
    bool Reachable = true;  // false: the way to the buy market is not known
    double OutSeconds[2] = {0, 0};
    int OutFuel[2] = {0, 0};
    double LoadedSeconds[2] = {0, 0};
    int LoadedFuel[2] = {0, 0};
    double FuelPrice = 0;
    double SecondsPerCall = kSecondsPerCall;
  };

  LaneNow TimesFor(const TraderAsk& ask, const Lane& lane, market::RouteEstimator& hops,
                   double seconds_per_call);
  // The best trip on the lane with the flight modes that pay; pure.
  static Scored Score(const TraderAsk& ask, const LaneNow& lane, int ahead_buy, int ahead_sell,
                      double budget);
  // Units other traders than `ship` plan to buy of the good at `buy` and to sell at `sell`.
  std::pair<int, int> AheadOf(const std::string& ship, const Lane& lane) const REQUIRES(mu_);
  bool Conflicts(const std::string& ship, const Lane& lane) const REQUIRES(mu_);
  double BudgetLocked(const std::string& ship) const REQUIRES(mu_);

  MarketOutlook& markets_;
  FlightOutlook& flights_;
  market::RouteEstimator& hops_;
  RoutePolicy& policy_;
  const obs::Logger log_;

  mutable core::Mutex mu_;
  LaneList lanes_ GUARDED_BY(mu_);
  std::unordered_map<std::string, LaneAssignment> assigned_ GUARDED_BY(mu_);
  std::optional<int64_t> credits_ GUARDED_BY(mu_);
};

}  // namespace strategy
