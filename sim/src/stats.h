// Counters of the server's traffic: calls by route and HTTP status, refusals by
// error code. Routes are counted by their pattern ("POST /v2/my/ships/{ship}/dock"),
// so the table stays small however many ships and waypoints are asked about.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "src/answer.h"

namespace sim {

class Stats {
 public:
  void Count(const std::string& route, int status, int code) EXCLUDES(mu_);

  // {"total", "byRoute": {route: {status: n}}, "refusalsByCode": {code: n}}
  Json Snapshot() const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  uint64_t total_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::map<int, uint64_t>> by_route_ GUARDED_BY(mu_);
  std::map<int, uint64_t> by_code_ GUARDED_BY(mu_);
};

}  // namespace sim
