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
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <utility>

#include "api/client.h"
#include "core/error.h"
#include "dispatcher/dispatcher.h"

namespace dispatcher {

// Performs `op` (client, stop signal) -> Result<Rec> through `d` at `priority` and
// returns its record: the dispatcher's error, the client's decode error, or the record
// (which holds a refusal as the raw answer without its success member).
template <class Rec, class Op>
core::Result<Rec> Call(RequestDispatcher& d, std::stop_token stop, Priority priority,
                       const api::ClientWithResponses& client, Op op) {
  struct Slot {
    std::optional<Rec> record;
    std::optional<core::Error> undecodable;
  };
  auto slot = std::make_shared<Slot>();
  auto fn = [slot, client = api::ClientWithResponses(client), op = std::move(op)](
                std::stop_token call_stop) mutable -> core::Result<api::HTTPResponsePtr> {
    core::Result<Rec> got = op(client, call_stop);
    if (!got) {
      if (const auto* u = core::As<api::UndecodableAnswer>(got.error())) {
        slot->undecodable = got.error();
        return u->Response;
      }
      return core::Fail(got.error());
    }
    slot->undecodable.reset();
    slot->record = std::move(*got);
    return slot->record->HTTPResponse;
  };
  auto submitted = d.Submit(std::move(stop), priority, std::move(fn));
  if (!submitted) return core::Fail(submitted.error());
  if (slot->undecodable) return core::Fail(*slot->undecodable);
  if (!slot->record) return core::Fail("request returned no answer");
  return std::move(*slot->record);
}

}  // namespace dispatcher
