// The JSON line handler: one JSON object per record on one line, members "time",
// "level", "msg", then the bound attributes, then the call's. Values: text as JSON
// strings, numbers as numbers, durations as nanoseconds, times as RFC 3339 with the
// local zone offset, errors as their message text, anything else as its JSON.
#pragma once

#include <memory>
#include <string>

#include "core/mutex.h"
#include "obs/log.h"

namespace obs {

// Where lines go. WriteLine writes one whole line (the text includes its '\n');
// concurrent callers never interleave.
class LineOutput {
 public:
  virtual ~LineOutput() = default;
  virtual core::Result<void> WriteLine(std::string_view line) = 0;
};

// Writes to a file descriptor with one write(2) per line, under a lock.
class FdOutput final : public LineOutput {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  core::Result<void> WriteLine(std::string_view line) override EXCLUDES(mu_);

 private:
  const int fd_;
  core::Mutex mu_;
};

std::shared_ptr<LineOutput> StderrOutput();

class JSONLineHandler final : public LogHandler {
 public:
  JSONLineHandler(Level min_level, std::shared_ptr<LineOutput> out);

  bool Enabled(Level level) const override { return level >= min_level_; }
  core::Result<void> Handle(const Record& record) override;
  std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<LogHandler> WithGroup(std::string_view name) const override;

 private:
  // Constant after construction.
  Level min_level_;
  std::shared_ptr<LineOutput> out_;
  std::string prefix_;      // bound attributes, already encoded, each led by ','
  int open_groups_ = 0;     // groups opened in prefix_, closed after the call's attributes
  bool group_empty_ = false;  // the innermost open group has no member yet
};

}  // namespace obs
