// Test support: a logger whose JSON lines at INFO and above a test reads back, for the
// persistence and reset tests that check what was logged. Part of halcyra_db_testing.
//
// Thread-safe: any thread may log while another reads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "obs/log.h"
#include "obs/testing/memory_output.h"

namespace db::testing {

class CaptureLog {
 public:
  CaptureLog() = default;
  CaptureLog(const CaptureLog&) = delete;
  CaptureLog& operator=(const CaptureLog&) = delete;

  obs::Logger Logger() const { return obs::MemoryLogger(out_, obs::Level::kInfo); }
  std::vector<std::string> Lines() const { return out_->Lines(); }
  // The first line whose message is `msg`, or "" when none.
  std::string Find(std::string_view msg) const {
    const std::string key = "\"msg\":\"" + std::string(msg) + "\"";
    for (const std::string& line : Lines()) {
      if (line.find(key) != std::string::npos) return line;
    }
    return "";
  }

 private:
  std::shared_ptr<obs::MemoryOutput> out_ = std::make_shared<obs::MemoryOutput>();
};

}  // namespace db::testing
