// Handler: the process's log handler. It lets the JSON line handler write each record
// to standard error, then publishes the same record as a "log" event, so the
// dashboard's live stream shows the log. It adds no filtering of its own and never
// lets a failure of the log output reach the caller.
//
// Immutable; Handle runs concurrently on every thread that logs.
#pragma once

#include <memory>
#include <vector>

#include "events/bus.h"
#include "obs/log.h"

namespace obs {

class Handler final : public LogHandler {
 public:
  Handler(std::shared_ptr<LogHandler> inner, events::EventBus& bus, std::vector<Attr> attrs);

  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  // Writes and publishes; always succeeds.
  core::Result<void> Handle(const Record& record) override;
  std::shared_ptr<LogHandler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<LogHandler> WithGroup(std::string_view name) const override;

 private:
  std::shared_ptr<LogHandler> inner_;
  events::EventBus& bus_;
  std::vector<Attr> attrs_;  // bound by derived loggers, in binding order
};

std::shared_ptr<Handler> NewHandler(std::shared_ptr<LogHandler> inner, events::EventBus& bus);

}  // namespace obs
