/*
 * Keeps one number per pair of operation and status in an ordered map. Each method holds mu_ for
 * its whole run, so Counts returns a picture of a single moment.
 */
#include "api/call_counter.h"

namespace api {

void CallCounter::Record(std::string_view operation, int status) {
  core::MutexLock lock(mu_);
  auto key = std::make_pair(std::string(operation), status);
  auto it = counts_.find(key);
  if (it == counts_.end()) {
    counts_.emplace(std::move(key), 1);
  } else {
    ++it->second;
  }
}

std::vector<CallCount> CallCounter::Counts() const {
  core::MutexLock lock(mu_);
  std::vector<CallCount> out;
  out.reserve(counts_.size());
  for (const auto& [key, count] : counts_) out.push_back({key.first, key.second, count});
  return out;
}

uint64_t CallCounter::Count(std::string_view operation, int status) const {
  core::MutexLock lock(mu_);
  // Looks the pair up without adding it, so Counts does not list it afterwards.
  auto it = counts_.find(std::make_pair(std::string(operation), status));
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace api
