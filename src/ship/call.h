// How a runner makes one game call: the call is queued on the dispatcher, which may
// still perform it after the runner has stopped waiting (a stop signal ends the wait,
// not the queued call). So the request function owns everything it touches: a copy
// of the client, the arguments captured by value in `op`, and a shared slot for the
// record.
#pragma once

#include <memory>
#include <optional>

#include "ship/runner.h"

namespace ship {

template <class Rec>
core::Result<Rec> ShipRunner::call(
    std::stop_token stop,
    std::function<core::Result<Rec>(api::ClientWithResponses&, std::stop_token)> op) {
  struct Slot {
    std::optional<Rec> record;
    std::optional<core::Error> undecodable;
  };
  auto slot = std::make_shared<Slot>();
  auto fn = [slot, client = api_client_,
             op = std::move(op)](std::stop_token call_stop) -> core::Result<api::HTTPResponsePtr> {
    core::Result<Rec> got = op(*client, call_stop);
    if (!got) {
      // An answer that reached the game but did not decode is handed back as an
      // answer, so the dispatcher does not repeat a call the game already performed.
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
  auto submitted = submitDispatch(std::move(stop), dispatcher::PriorityNormal, std::move(fn));
  if (!submitted) return core::Fail(submitted.error());
  if (slot->undecodable) return core::Fail(*slot->undecodable);
  if (!slot->record) return core::Fail("request returned no answer");
  return std::move(*slot->record);
}

}  // namespace ship
