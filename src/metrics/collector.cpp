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
  const double now = counter.Value();
  if (total > now) counter.Increment(total - now);
}

// The family's one unlabelled metric.
template <class T>
T& Only(prometheus::Family<T>& family) {
  return family.Add({});
}

}  // namespace

void Collector::GaugeSet::Set(const std::map<std::string, int64_t>& values) {
  for (auto& [value, gauge] : gauges) gauge->Set(0);
  for (const auto& [value, n] : values) {
    auto it = gauges.find(value);
    if (it == gauges.end()) {
      it = gauges.emplace(value, &family->Add({{label, value}})).first;
    }
    it->second->Set(static_cast<double>(n));
  }
}

Collector::CounterFamily& Collector::Counter(const std::string& name, const std::string& help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(*registry_);
}

Collector::GaugeFamily& Collector::Gauge(const std::string& name, const std::string& help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(*registry_);
}

Collector::Collector(Sources sources)
    : sources_(std::move(sources)), registry_(std::make_unique<prometheus::Registry>()) {
  core::MutexLock lock(mu_);
  if (sources_.calls != nullptr) {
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
  }
  if (sources_.fleet != nullptr) {
    credits_ = &Gauge("halcyra_credits", "The agent's credits as last seen.");
    ships_by_role_ = {&Gauge("halcyra_ships_by_role", "Ships by the role they serve."), "role", {}};
    ships_by_state_ = {
        &Gauge("halcyra_ships_by_state", "Ships by their runner's state."), "state", {}};
  }
  if (sources_.activity != nullptr) {
    trades_ = &Counter("halcyra_trades_total", "Cargo trades completed, by type.");
    trade_credits_ = &Counter("halcyra_trade_credits_total",
                              "Credits spent on purchases and taken in by sales.");
    contracts_accepted_ = &Counter("halcyra_contracts_accepted_total", "Contracts accepted.");
    contracts_fulfilled_ = &Counter("halcyra_contracts_fulfilled_total", "Contracts fulfilled.");
  }
  if (sources_.learner != nullptr) {
    episodes_ = &Counter("halcyra_learner_episodes_total",
                         "Trading round trips the route learner has learned from.");
    epsilon_ = &Gauge("halcyra_learner_epsilon", "The route learner's exploration rate.");
    last_reward_ = &Gauge("halcyra_learner_last_reward",
                          "The reward of the route learner's latest episode, in credits.");
  }
  if (sources_.plumbing != nullptr) {
    write_queue_depth_ =
        &Gauge("halcyra_write_queue_depth", "Database writes waiting in the write queue.");
    dropped_writes_ = &Counter("halcyra_write_queue_dropped_total",
                               "Database writes handed over but never performed.");
    subscribers_ = &Gauge("halcyra_event_bus_subscribers", "Subscribers of the event bus.");
    dropped_events_ = &Counter("halcyra_event_bus_dropped_total",
                               "Events a subscriber missed because its queue was full.");
  }
  if (sources_.process) {
    resident_bytes_ = &Gauge("halcyra_process_resident_memory_bytes", "Resident memory size.");
    cpu_seconds_ = &Counter("halcyra_process_cpu_seconds_total", "User and system CPU time.");
  }
}

Collector::~Collector() = default;

std::string Collector::Scrape() {
  core::MutexLock lock(mu_);
  if (sources_.calls != nullptr) ReadCalls();
  if (sources_.fleet != nullptr) ReadFleet();
  if (sources_.activity != nullptr) ReadActivity();
  if (sources_.learner != nullptr) ReadLearner();
  if (sources_.plumbing != nullptr) ReadPlumbing();
  if (sources_.process) ReadProcess();
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

void Collector::ReadCalls() {
  const CallReading r = sources_.calls->ReadCalls();
  for (const GameCallCount& c : r.calls) {
    auto key = std::make_pair(c.operation, c.status);
    auto it = game_call_counters_.find(key);
    if (it == game_call_counters_.end()) {
      it = game_call_counters_
               .emplace(key, &game_calls_->Add({{"operation", c.operation}, {"status", c.status}}))
               .first;
    }
    RaiseTo(*it->second, static_cast<double>(c.count));
  }
  Only(*queue_depth_).Set(static_cast<double>(r.queue_depth));
  RaiseTo(Only(*limiter_wait_), r.limiter_wait_seconds);
  RaiseTo(Only(*rate_limit_pauses_), static_cast<double>(r.rate_limit_pauses));
  RaiseTo(Only(*retries_), static_cast<double>(r.retries));
}

void Collector::ReadFleet() {
  const FleetReading r = sources_.fleet->ReadFleet();
  if (r.credits) Only(*credits_).Set(static_cast<double>(*r.credits));
  ships_by_role_.Set(r.ships_by_role);
  ships_by_state_.Set(r.ships_by_state);
}

void Collector::ReadActivity() {
  const ActivityReading r = sources_.activity->ReadActivity();
  RaiseTo(trades_->Add({{"type", "purchase"}}), static_cast<double>(r.purchases));
  RaiseTo(trades_->Add({{"type", "sell"}}), static_cast<double>(r.sales));
  RaiseTo(trade_credits_->Add({{"type", "purchase"}}), static_cast<double>(r.purchase_credits));
  RaiseTo(trade_credits_->Add({{"type", "sell"}}), static_cast<double>(r.sale_credits));
  RaiseTo(Only(*contracts_accepted_), static_cast<double>(r.contracts_accepted));
  RaiseTo(Only(*contracts_fulfilled_), static_cast<double>(r.contracts_fulfilled));
}

void Collector::ReadLearner() {
  const LearnerReading r = sources_.learner->ReadLearner();
  RaiseTo(Only(*episodes_), static_cast<double>(r.episodes));
  Only(*epsilon_).Set(r.epsilon);
  if (r.last_reward) Only(*last_reward_).Set(*r.last_reward);
}

void Collector::ReadPlumbing() {
  const PlumbingReading r = sources_.plumbing->ReadPlumbing();
  Only(*write_queue_depth_).Set(static_cast<double>(r.write_queue_depth));
  RaiseTo(Only(*dropped_writes_), static_cast<double>(r.dropped_writes));
  Only(*subscribers_).Set(static_cast<double>(r.event_subscribers));
  RaiseTo(Only(*dropped_events_), static_cast<double>(r.dropped_events));
}

void Collector::ReadProcess() {
  auto r = sources_.process();
  if (!r) return;
  Only(*resident_bytes_).Set(static_cast<double>(r->resident_bytes));
  RaiseTo(Only(*cpu_seconds_), r->cpu_seconds);
}

}  // namespace metrics
