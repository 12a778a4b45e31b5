/*
 * Builds the JSON text of one event by appending to a single string, leaving quoting and value
 * formatting to core's JSON helpers; a payload value they refuse fails the whole encoding, and the
 * partial text is dropped.
 */
#include "events/event.h"

#include "core/time_text.h"

namespace events {

core::Result<std::string> EncodeJSON(const Event& event) {
  std::string out;
  out.reserve(128);
  out += "{\"type\":";
  core::AppendJSONString(out, event.Type);
  out += ",\"ship_id\":";
  core::AppendJSONString(out, event.ShipID);
  out += ",\"payload\":{";
  // A null payload is not an error: it still yields an empty object.
  if (event.Payload) {
    bool first = true;
    for (const auto& [key, value] : *event.Payload) {
      if (!first) out += ',';
      first = false;
      core::AppendJSONString(out, key);
      out += ':';
      if (!core::AppendJSONValue(out, value)) {
        return core::Fail(core::Errorf("encode event {}: unsupported value for \"{}\"",
                                       event.Type, key));
      }
    }
  }
  out += "},\"time\":";
  core::AppendJSONString(out, core::FormatRFC3339Local(event.Time));
  out += '}';
  return out;
}

}  // namespace events
