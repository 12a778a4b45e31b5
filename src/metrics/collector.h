// Collector: the system's metrics in the Prometheus text exposition format. It owns
// the registry and every metric family, and at each scrape pulls fresh readings from
// the sources it was given, updates the families and serialises them. A source left
// out (null) leaves its series out.
//
// Series names follow Prometheus conventions: a "halcyra_" prefix, base units
// (seconds, bytes), "_total" on counters. Counters never go backwards across scrapes:
// a reading below what a counter already shows leaves the counter where it is. No label
// value comes from anything secret: operations, statuses, roles, states and trade types
// are fixed vocabularies.
//
// Thread-safe: Scrape may be called from several threads at once; scrapes take turns.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "metrics/process.h"
#include "metrics/sources.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
template <class T>
class Family;
}  // namespace prometheus

namespace metrics {

// The content type of a scrape's answer.
inline constexpr const char* kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

using ProcessFunc = std::function<core::Result<ProcessReading>()>;

// Where the collector reads from; each may be null. The sources must outlive the
// collector.
struct Sources {
  const CallSource* Calls = nullptr;
  const FleetSource* Fleet = nullptr;
  const ActivitySource* Activity = nullptr;
  const LearnerSource* Learner = nullptr;
  const PlumbingSource* Plumbing = nullptr;
  // This process's resource use; a failed reading leaves the last values in place.
  ProcessFunc Process;
};

class Collector {
 public:
  explicit Collector(Sources sources);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Reads every source and returns the whole exposition text.
  std::string Scrape() EXCLUDES(mu_);

 private:
  using CounterFamily = prometheus::Family<prometheus::Counter>;
  using GaugeFamily = prometheus::Family<prometheus::Gauge>;

  // One labelled gauge per value a label has ever taken, set to 0 once the value is no
  // longer read, so a series that was shown stays shown.
  struct GaugeSet {
    GaugeFamily* Family = nullptr;
    std::string Label;
    std::map<std::string, prometheus::Gauge*> Gauges;
    void Set(const std::map<std::string, int64_t>& values);
  };

  void ReadCalls() REQUIRES(mu_);
  void ReadFleet() REQUIRES(mu_);
  void ReadActivity() REQUIRES(mu_);
  void ReadLearner() REQUIRES(mu_);
  void ReadPlumbing() REQUIRES(mu_);
  void ReadProcess() REQUIRES(mu_);

  CounterFamily& Counter(const std::string& name, const std::string& help);
  GaugeFamily& Gauge(const std::string& name, const std::string& help);

  // Constant after construction.
  const Sources sources_;
  const std::unique_ptr<prometheus::Registry> registry_;

  mutable core::Mutex mu_;
  // The families of the sources given, built once; the metrics in them are updated
  // under mu_.
  CounterFamily* game_calls_ = nullptr;
  std::map<std::pair<std::string, std::string>, prometheus::Counter*> game_call_counters_
      GUARDED_BY(mu_);
  GaugeFamily* queue_depth_ = nullptr;
  CounterFamily* limiter_wait_ = nullptr;
  CounterFamily* rate_limit_pauses_ = nullptr;
  CounterFamily* retries_ = nullptr;
  CounterFamily* connections_opened_ = nullptr;
  GaugeFamily* credits_ = nullptr;
  GaugeSet ships_by_role_ GUARDED_BY(mu_);
  GaugeSet ships_by_state_ GUARDED_BY(mu_);
  GaugeSet longest_in_state_ GUARDED_BY(mu_);
  CounterFamily* trades_ = nullptr;
  CounterFamily* trade_credits_ = nullptr;
  CounterFamily* contracts_accepted_ = nullptr;
  CounterFamily* contracts_fulfilled_ = nullptr;
  CounterFamily* episodes_ = nullptr;
  GaugeFamily* epsilon_ = nullptr;
  GaugeFamily* last_reward_ = nullptr;
  GaugeFamily* write_queue_depth_ = nullptr;
  CounterFamily* dropped_writes_ = nullptr;
  GaugeFamily* subscribers_ = nullptr;
  CounterFamily* dropped_events_ = nullptr;
  GaugeFamily* resident_bytes_ = nullptr;
  CounterFamily* cpu_seconds_ = nullptr;
};

}  // namespace metrics
