/*
 * Turns readings pulled from the sources into Prometheus text. The constructor registers families
 * just for the sources it was given and keeps raw pointers to them, while the registry owns the
 * families. Scrape then repeats the same null checks, so a Read method runs only when its pointers
 * were set. Totals go through RaiseTo and current values through Set, and the registry is
 * serialised last. One lock spans the whole pass, so no scrape shows another's half-updated
 * values.
 */
#include "metrics/collector.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <utility>

namespace metrics {
namespace {

// Moves a counter up to `total`; a lower total leaves it where it is.
void RaiseTo(prometheus::Counter& counter, double total) {
  // A Prometheus counter can't be set, only incremented, so the total is applied as a difference:
  // a counter at 3 given a total of 8 grows by 5. Reading and then incrementing is two steps;
  // callers hold mu_, which keeps two scrapes from adding the same difference twice.
  const double now = counter.Value();
  if (total > now) counter.Increment(total - now);
}

// The family's one unlabelled metric.
template <class T>
T& Only(prometheus::Family<T>& family) {
  // Add with labels that already exist returns the existing metric, so repeated calls reach the
  // same one. The first call creates it, which is why a value not yet known must skip this call to
  // stay out of the output.
  return family.Add({});
}

}  // namespace

// Zeroes every known gauge first and then writes the current values, so a label missing from
// `values` ends at 0. The zeroes in between are not scraped, because the caller holds mu_ until
// the text is built.
void Collector::GaugeSet::Set(const std::map<std::string, int64_t>& values) {
  for (auto& [value, gauge] : Gauges) gauge->Set(0);
  for (const auto& [value, n] : values) {
    auto it = Gauges.find(value);
    // A label value seen for the first time gets its gauge here. The pointer can be kept because
    // nothing here removes a metric from its family.
    if (it == Gauges.end()) {
      it = Gauges.emplace(value, &Family->Add({{Label, value}})).first;
    }
    it->second->Set(static_cast<double>(n));
  }
}

// The returned reference belongs to the registry and stays valid as long as registry_ does, so the
// constructor can store its address.
Collector::CounterFamily& Collector::Counter(const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(*registry_);
}

Collector::GaugeFamily& Collector::Gauge(const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_);
}

Collector::Collector(Sources sources)
    : sources_(std::move(sources)), registry_(std::make_unique<prometheus::Registry>()) {
  // The GaugeSets assigned below are guarded by mu_.
  core::MutexLock lock(mu_);
  if (sources_.Calls != nullptr) {
    game_calls_ = &Counter("halcyra_game_calls_total",
                           "Game calls made, by operation and HTTP status (transport_error: no "
                           "answer).");
    queue_depth_ =
        &Gauge("halcyra_dispatcher_queue_depth", "Game calls waiting in the dispatcher's queue.");
    limiter_wait_ = &Counter("halcyra_dispatcher_limiter_wait_seconds_total",
                             "Time the dispatcher spent waiting for the call-rate limiter.");
    rate_limit_pauses_ = &Counter("halcyra_dispatcher_rate_limit_pauses_total",
                                  "429 answers, each pausing every game call.");
    retries_ = &Counter("halcyra_dispatcher_retries_total",
                        "Game calls repeated after a transport failure or a 5xx answer.");
    connections_opened_ = &Counter("halcyra_game_connections_opened_total",
                                   "Connections the game client opened (a call on a kept "
                                   "connection opens none).");
  }
  if (sources_.Fleet != nullptr) {
    credits_ = &Gauge("halcyra_credits", "The agent's credits as last seen.");
    ships_by_role_ = {&Gauge("halcyra_ships_by_role", "Ships by the role they serve."), "role", {}};
    ships_by_state_ = {
        &Gauge("halcyra_ships_by_state", "Ships by their runner's state."), "state", {}};
    longest_in_state_ = {&Gauge("halcyra_ship_state_longest_seconds",
                                "The longest time any ship has spent in its current state, by "
                                "that state, in seconds of game time."),
                         "state",
                         {}};
  }
  if (sources_.Activity != nullptr) {
    trades_ = &Counter("halcyra_trades_total", "Cargo trades completed, by type.");
    trade_credits_ = &Counter("halcyra_trade_credits_total",
                              "Credits spent on purchases and taken in by sales.");
    contracts_accepted_ = &Counter("halcyra_contracts_accepted_total", "Contracts accepted.");
    contracts_fulfilled_ = &Counter("halcyra_contracts_fulfilled_total", "Contracts fulfilled.");
  }
  if (sources_.Learner != nullptr) {
    episodes_ = &Counter("halcyra_learner_episodes_total",
                         "Trading round trips the route learner has learned from.");
    epsilon_ = &Gauge("halcyra_learner_epsilon", "The route learner's exploration rate.");
    last_reward_ = &Gauge("halcyra_learner_last_reward",
                          "The reward of the route learner's latest episode, in credits.");
  }
  if (sources_.Plumbing != nullptr) {
    write_queue_depth_ =
        &Gauge("halcyra_write_queue_depth", "Database writes waiting in the write queue.");
    dropped_writes_ = &Counter("halcyra_write_queue_dropped_total",
                               "Database writes handed over but never performed.");
    subscribers_ = &Gauge("halcyra_event_bus_subscribers", "Subscribers of the event bus.");
    dropped_events_ = &Counter("halcyra_event_bus_dropped_total",
                               "Events a subscriber missed because its queue was full.");
  }
  if (sources_.Process) {
    resident_bytes_ = &Gauge("halcyra_process_resident_memory_bytes", "Resident memory size.");
    cpu_seconds_ = &Counter("halcyra_process_cpu_seconds_total", "User and system CPU time.");
  }
}

// Defined here because the header only forward-declares prometheus::Registry, and unique_ptr needs
// the complete type to delete it.
Collector::~Collector() = default;

std::string Collector::Scrape() {
  core::MutexLock lock(mu_);
  // These conditions must match the constructor's: a Read method dereferences family pointers that
  // stay null when its source is absent.
  if (sources_.Calls != nullptr) ReadCalls();
  if (sources_.Fleet != nullptr) ReadFleet();
  if (sources_.Activity != nullptr) ReadActivity();
  if (sources_.Learner != nullptr) ReadLearner();
  if (sources_.Plumbing != nullptr) ReadPlumbing();
  if (sources_.Process) ReadProcess();
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

void Collector::ReadCalls() {
  const CallReading r = sources_.Calls->ReadCalls();
  for (const GameCallCount& c : r.Calls) {
    // The counter for an operation and status pair is looked up in the collector's own map, and
    // the family is asked for it just once, when the pair first appears.
    auto key = std::make_pair(c.Operation, c.Status);
    auto it = game_call_counters_.find(key);
    if (it == game_call_counters_.end()) {
      it = game_call_counters_
               .emplace(key, &game_calls_->Add({{"operation", c.Operation}, {"status", c.Status}}))
               .first;
    }
    RaiseTo(*it->second, static_cast<double>(c.Count));
  }
  // The queue depth can fall, so it is set directly; the totals after it can only be raised.
  Only(*queue_depth_).Set(static_cast<double>(r.QueueDepth));
  RaiseTo(Only(*limiter_wait_), r.LimiterWaitSeconds);
  RaiseTo(Only(*rate_limit_pauses_), static_cast<double>(r.RateLimitPauses));
  RaiseTo(Only(*retries_), static_cast<double>(r.Retries));
  RaiseTo(Only(*connections_opened_), static_cast<double>(r.ConnectionsOpened));
}

void Collector::ReadFleet() {
  const FleetReading r = sources_.Fleet->ReadFleet();
  // Without credits the gauge is not touched: it has no series before the first known value and
  // keeps the last one afterwards.
  if (r.Credits) Only(*credits_).Set(static_cast<double>(*r.Credits));
  ships_by_role_.Set(r.ShipsByRole);
  ships_by_state_.Set(r.ShipsByState);
  longest_in_state_.Set(r.LongestInStateSeconds);
}

void Collector::ReadActivity() {
  const ActivityReading r = sources_.Activity->ReadActivity();
  // Both trade types are added on every scrape, so each series exists from the first one, even at
  // 0.
  RaiseTo(trades_->Add({{"type", "purchase"}}), static_cast<double>(r.Purchases));
  RaiseTo(trades_->Add({{"type", "sell"}}), static_cast<double>(r.Sales));
  RaiseTo(trade_credits_->Add({{"type", "purchase"}}), static_cast<double>(r.PurchaseCredits));
  RaiseTo(trade_credits_->Add({{"type", "sell"}}), static_cast<double>(r.SaleCredits));
  RaiseTo(Only(*contracts_accepted_), static_cast<double>(r.ContractsAccepted));
  RaiseTo(Only(*contracts_fulfilled_), static_cast<double>(r.ContractsFulfilled));
}

void Collector::ReadLearner() {
  const LearnerReading r = sources_.Learner->ReadLearner();
  RaiseTo(Only(*episodes_), static_cast<double>(r.Episodes));
  Only(*epsilon_).Set(r.Epsilon);
  // A reward may be negative and may be absent; when absent, the gauge keeps the last reward or
  // stays without a series.
  if (r.LastReward) Only(*last_reward_).Set(*r.LastReward);
}

void Collector::ReadPlumbing() {
  const PlumbingReading r = sources_.Plumbing->ReadPlumbing();
  Only(*write_queue_depth_).Set(static_cast<double>(r.WriteQueueDepth));
  RaiseTo(Only(*dropped_writes_), static_cast<double>(r.DroppedWrites));
  Only(*subscribers_).Set(static_cast<double>(r.EventSubscribers));
  RaiseTo(Only(*dropped_events_), static_cast<double>(r.DroppedEvents));
}

void Collector::ReadProcess() {
  auto r = sources_.Process();
  // Returning before any metric is touched means a failed first reading creates no process series
  // at all.
  if (!r) return;
  Only(*resident_bytes_).Set(static_cast<double>(r->ResidentBytes));
  RaiseTo(Only(*cpu_seconds_), r->CPUSeconds);
}

}  // namespace metrics
