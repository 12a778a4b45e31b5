/*
 * Tallies calls under one lock and copies the tallies into JSON under the same lock, so a snapshot
 * never shows a half-counted call.
 */
#include "src/stats.h"

namespace sim {

void Stats::Count(const std::string& route, int status, int code) {
  core::MutexLock lock(mu_);
  ++total_;
  ++by_route_[route][status];
  // Code 0 means no refusal: the call counts in the total and its route only.
  if (code != 0) ++by_code_[code];
}

Json Stats::Snapshot() const {
  core::MutexLock lock(mu_);
  Json routes = Json::object();
  for (const auto& [route, statuses] : by_route_) {
    Json s = Json::object();
    for (const auto& [status, n] : statuses) s[std::to_string(status)] = n;
    routes[route] = std::move(s);
  }
  Json codes = Json::object();
  for (const auto& [c, n] : by_code_) codes[std::to_string(c)] = n;
  return Json{{"total", total_}, {"byRoute", std::move(routes)}, {"refusalsByCode", std::move(codes)}};
}

}  // namespace sim
