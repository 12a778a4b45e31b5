/*
 * Stamps records with the time and hands them to a handler, and holds the process-wide logger.
 * That logger sits behind an atomic pointer: readers copy it without a lock, while SetDefault
 * serialises writers with a mutex. PrintLine feeds plain text through the same route.
 */
#include "obs/log.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "obs/json_handler.h"

namespace obs {

const char* LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "INFO";
}

Level ParseLevel(std::string_view text) {
  std::string lower(text);
  // The cast matters: tolower is undefined for negative values, which a plain char can hold.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "debug") return Level::kDebug;
  if (lower == "warn" || lower == "warning") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return Level::kInfo;
}

Logger Logger::With(std::vector<Attr> attrs) const {
  return Logger(handler_->WithAttrs(std::move(attrs)));
}

Logger Logger::With(std::string key, core::Value value) const {
  std::vector<Attr> attrs;
  attrs.push_back(Attr{std::move(key), std::move(value)});
  return With(std::move(attrs));
}

// Does not check the level; Log has done so before calling.
void Logger::Write(Level level, std::string_view msg, std::span<const Attr> attrs) const {
  auto now = std::chrono::time_point_cast<core::Duration>(std::chrono::system_clock::now());
  // Handlers report their own failures; logging never fails the caller.
  (void)handler_->Handle(Record{now, level, msg, attrs});
}

namespace {

// Replaced loggers are kept (and stay reachable): another thread may still be using one.
std::atomic<const Logger*> g_default{nullptr};

// Holds pointers so that growth of the vector never moves a Logger whose address a reader has
// loaded.
std::vector<std::unique_ptr<const Logger>>& AllDefaults() {
  static auto* all = new std::vector<std::unique_ptr<const Logger>>();
  return *all;
}
std::mutex g_defaults_mu;

const Logger* Fallback() {
  // Built on first use, so logging works before SetDefault has been called.
  static const Logger* fallback =
      new Logger(std::make_shared<JSONLineHandler>(Level::kInfo, StderrOutput()));
  return fallback;
}

}  // namespace

Logger Default() {
  const Logger* l = g_default.load(std::memory_order_acquire);
  return l ? *l : *Fallback();
}

void SetDefault(Logger logger) {
  std::lock_guard lock(g_defaults_mu);
  AllDefaults().push_back(std::make_unique<const Logger>(std::move(logger)));
  // Stored only once the logger is complete and owned by the list. The release pairs with the
  // acquire in Default, so a reader that sees the pointer also sees the finished logger.
  g_default.store(AllDefaults().back().get(), std::memory_order_release);
}

void PrintLine(std::string_view text) {
  // Taken once, so the whole text goes to one logger even if the default changes meanwhile.
  Logger log = Default();
  while (!text.empty()) {
    size_t end = text.find('\n');
    // Without a further '\n', end is npos and substr takes the rest. "a\r\n\nb" gives "a", an
    // empty message and "b"; a final '\n' adds no extra record.
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    log.Info(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

}  // namespace obs
