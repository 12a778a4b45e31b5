// One way to make a game call through the dispatcher, for every caller: the ship
// runners, the fleet bootstrap and scaler, the state sync, the reset detector.
//
// The call is queued and may still be performed after its caller has stopped waiting
// (a stop signal ends the wait, not the queued call), so the request function owns
// everything it touches: a copy of the client, the operation with its arguments
// captured by value, and a shared slot for the record.
//
// An answer that reached the game but did not decode is handed to the dispatcher as
// an answer, not as a transport failure, so the dispatcher never repeats a call the
// game has already performed (a purchase is never made twice); the caller still gets
// the decode error.
//
// Each call says whether repeating it is harmless. A transport failure of a call that
// is not (a purchase, a sale, a navigation, ...) may have come after the game acted on
// the request, the answer being lost on the way back; it is handed to the dispatcher
// marked kErrMaybePerformed, which the dispatcher returns at once instead of retrying.
// Only a failure before any request byte left (api::kErrNotSent) is retried for such a
// call. A 5xx answer is the game's own and is retried as for any call.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "api/client.h"
#include "api/transport.h"
#include "core/error.h"
#include "core/stop.h"
#include "dispatcher/dispatcher.h"

namespace dispatcher {

// Whether a call may be performed twice without harm: reads, orbit, dock and the
// flight-mode change may; anything that spends, sells, moves or uses up may not.
enum class Repeat { kRepeatable, kNotRepeatable };

// Performs `op` (client, stop signal) -> Result<Rec> through `d` at `priority` and
// returns its record: the dispatcher's error, the client's decode error, or the record
// (which holds a refusal as the raw answer without its success member). A transport
// failure of a kNotRepeatable call that may have reached the game carries
// kErrMaybePerformed.
template <class Rec, class Op>
core::Result<Rec> Call(RequestDispatcher& d, std::stop_token stop, Priority priority, Repeat repeat,
                       const api::ClientWithResponses& client, Op op) {
  struct Slot {
    std::optional<Rec> Record;
    std::optional<core::Error> Undecodable;
  };
  auto slot = std::make_shared<Slot>();
  auto fn = [slot, repeat, client = api::ClientWithResponses(client), op = std::move(op)](
                std::stop_token call_stop) mutable -> core::Result<api::HTTPResponsePtr> {
    core::Result<Rec> got = op(client, call_stop);
    if (!got) {
      const core::Error& err = got.error();
      if (const auto* u = core::As<api::UndecodableAnswer>(err)) {
        slot->Undecodable = err;
        return u->Response;
      }
      // A stopped call is not retried anyway, and its identity tells the caller why.
      if (repeat == Repeat::kNotRepeatable && !core::Is(err, api::kErrNotSent) &&
          !core::Is(err, core::kErrStopped)) {
        return core::Fail(core::Wrap(kErrMaybePerformed, err.Message()));
      }
      return core::Fail(err);
    }
    slot->Undecodable.reset();
    slot->Record = std::move(*got);
    return slot->Record->HTTPResponse;
  };
  auto submitted = d.Submit(std::move(stop), priority, std::move(fn));
  if (!submitted) return core::Fail(submitted.error());
  if (slot->Undecodable) return core::Fail(*slot->Undecodable);
  if (!slot->Record) return core::Fail("request returned no answer");
  return std::move(*slot->Record);
}

}  // namespace dispatcher
