// Structured logging. A Logger is a handler plus bound attributes:
//   log.With("ship_id", id).Info("ship docked", {{"waypoint", wp}});
// Every record is one JSON object on one line of standard error and is also
// published as a "log" event. The level is checked before a record is built; on hot
// paths callers check Enabled() before building attributes.
//
// Loggers and handlers are immutable after construction and safe to use from any
// thread; the line output serialises whole lines.
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/value.h"

namespace obs {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
const char* LevelName(Level level);

// The level named by a LOG_LEVEL value: "debug", "warn"/"warning", "error" (any case);
// anything else, empty included, is INFO.
Level ParseLevel(std::string_view text);

struct Attr {
  std::string Key;
  core::Value Value;
};

struct Record {
  core::TimePoint Time;  // wall-clock time of the call
  obs::Level Level;
  std::string_view Msg;
  std::span<const Attr> Attrs;
};

// What writes or forwards records. Derivation never changes a handler: it makes a
// new one.
class LogHandler {
 public:
  virtual ~LogHandler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual core::Result<void> Handle(const Record& record) = 0;
  virtual std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<LogHandler> WithGroup(std::string_view name) const = 0;
};

class Logger {
 public:
  explicit Logger(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

  // A logger whose records all carry these attributes first.
  Logger With(std::vector<Attr> attrs) const;
  Logger With(std::string key, core::Value value) const;

  bool Enabled(Level level) const { return handler_->Enabled(level); }

  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    if (handler_->Enabled(level)) Write(level, msg, attrs);
  }
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, msg, attrs);
  }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, msg, attrs);
  }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, msg, attrs);
  }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, msg, attrs);
  }

  const std::shared_ptr<LogHandler>& Handler() const { return handler_; }

 private:
  void Write(Level level, std::string_view msg, std::span<const Attr> attrs) const;

  std::shared_ptr<LogHandler> handler_;
};

// The process-wide logger. Until SetDefault is called it writes INFO and above as
// JSON lines to standard error.
Logger Default();
void SetDefault(Logger logger);

// Routes plain-text output (such as a library's progress lines) into the default
// logger: each line, without its line break, becomes an INFO record.
void PrintLine(std::string_view text);

}  // namespace obs
