/*
 * Each record goes first to the wrapped handler and then, if the bus has a subscriber, out as a
 * map of typed values. Derivation keeps the two in step: the wrapped handler takes new attributes
 * in its own form, while attrs_ holds the same ones as values for the payload.
 */
#include "obs/handler.h"

#include <cstdio>

namespace obs {

Handler::Handler(std::shared_ptr<LogHandler> inner, events::EventBus& bus, std::vector<Attr> attrs)
    : inner_(std::move(inner)), bus_(bus), attrs_(std::move(attrs)) {}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<LogHandler> inner, events::EventBus& bus) {
  return std::make_shared<Handler>(std::move(inner), bus, std::vector<Attr>{});
}

core::Result<void> Handler::Handle(const Record& record) {
  if (auto written = inner_->Handle(record); !written) {
    // Printed directly, since a Logger could lead straight back into this handler.
    std::fprintf(stderr, "obs.Handler: inner handler error: %s\n",
                 written.error().Message().c_str());
  }
  if (!bus_.HasSubscribers()) return core::Ok();  // an event nobody would receive
  auto payload = std::make_shared<events::PayloadMap>();
  payload->insert_or_assign("level", core::Value(LevelName(record.Level)));
  payload->insert_or_assign("msg", core::Value(record.Msg));
  std::string ship_id;
  // A later key replaces an earlier one, so order decides: level and msg, then bound attributes,
  // then the call's. With ship_id "S-1" bound and "S-2" in the call, event and payload both carry
  // "S-2".
  auto add = [&](const Attr& a) {
    if (a.Key == "ship_id") ship_id = a.Value.Text();
    payload->insert_or_assign(a.Key, a.Value);
  };
  for (const Attr& a : attrs_) add(a);
  for (const Attr& a : record.Attrs) add(a);
  bus_.Publish(events::Event{events::kLog, std::move(ship_id), std::move(payload), record.Time});
  return core::Ok();
}

std::shared_ptr<LogHandler> Handler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> all = attrs_;  // a fresh copy: siblings never share storage
  // Copies attrs before the next line moves it away; swapped, all would miss the new attributes.
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::make_shared<Handler>(inner_->WithAttrs(std::move(attrs)), bus_, std::move(all));
}

// Only the wrapped handler learns of the group; payload keys stay flat.
std::shared_ptr<LogHandler> Handler::WithGroup(std::string_view name) const {
  return std::make_shared<Handler>(inner_->WithGroup(name), bus_, attrs_);
}

}  // namespace obs
