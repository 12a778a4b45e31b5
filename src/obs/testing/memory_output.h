// Test support: a LineOutput that keeps the lines in memory, for tests and benchmarks
// that read what was logged or need a log that costs no I/O; it can be told to fail
// its writes. Only test and benchmark targets link it (halcyra_obs_testing).
//
// Thread-safe: any thread may write while another reads.
#pragma once

#include <string>
#include <vector>

#include "core/mutex.h"
#include "obs/json_handler.h"

namespace obs {

class MemoryOutput final : public LineOutput {
 public:
  core::Result<void> WriteLine(std::string_view line) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (fail_) return core::Fail("disk full");
    lines_.emplace_back(line);
    return core::Ok();
  }
  std::vector<std::string> Lines() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return lines_;
  }
  // All lines in one text.
  std::string Text() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  void SetFailing(bool fail) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    fail_ = fail;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
  bool fail_ GUARDED_BY(mu_) = false;
};

// A logger writing JSON lines at `level` and above into `out`.
inline Logger MemoryLogger(std::shared_ptr<MemoryOutput> out, Level level = Level::kDebug) {
  return Logger(std::make_shared<JSONLineHandler>(level, std::move(out)));
}

}  // namespace obs
