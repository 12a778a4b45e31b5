// CallCounter: how many game calls the client has made, by operation and by outcome
// (the answer's HTTP status, or no answer at all). Operations are the client's fixed
// names ("navigate_ship"), never a path with a ship or a contract in it, so the table
// stays small however long the process runs and holds nothing an operator must not
// see. Counts only grow.
//
// Thread-safe: Record is called from every thread that makes game calls; Counts from
// any other.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace api {

// The outcome of a call that got no answer (refused connection, time-out, cut).
inline constexpr int kNoAnswer = 0;

struct CallCount {
  std::string Operation;
  int Status = kNoAnswer;  // HTTP status, or kNoAnswer
  uint64_t Count = 0;

  friend bool operator==(const CallCount&, const CallCount&) = default;
};

class CallCounter {
 public:
  void Record(std::string_view operation, int status) EXCLUDES(mu_);

  // Every (operation, outcome) seen so far, ordered by operation then status.
  std::vector<CallCount> Counts() const EXCLUDES(mu_);

  // The count of one (operation, outcome); 0 when never seen.
  uint64_t Count(std::string_view operation, int status) const EXCLUDES(mu_);

 private:
  mutable core::Mutex mu_;
  std::map<std::pair<std::string, int>, uint64_t, std::less<>> counts_ GUARDED_BY(mu_);
};

}  // namespace api
