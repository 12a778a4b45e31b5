// CreditsReader: the agent's credits, for the scale loop's purchase rule and the
// contract manager. It keeps the last figure it heard, whether from the answers of the
// ships' own calls (trades, refuels: the "credits seen" notices) or from its own reads of
// the agent, so a caller that can live with a figure a few minutes old costs no call.
// Its reads go through the dispatcher, like every call that carries the agent's token.
// Every reading of its own is also handed to the function given at construction (the
// metrics' tally and the trade plan).
//
// Thread-safe: the last figure is guarded by mu_.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "api/client.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "dispatcher/dispatcher.h"
#include "notice/notice.h"

namespace fleet {

class CreditsReader final : public notice::NoticeSink {
 public:
  using ReadFunc = std::function<void(int64_t credits)>;

  // `on_read` may be empty. The client, dispatcher and clock must outlive the reader.
  CreditsReader(std::shared_ptr<api::ClientWithResponses> client,
                dispatcher::RequestDispatcher& disp, core::Clock& clock, ReadFunc on_read = {});

  // The agent's credits, read now; 0 when they cannot be read (and nobody is told of
  // that 0).
  int64_t Read(std::stop_token stop) EXCLUDES(mu_);
  // The credits last heard when they are no older than `max_age`; otherwise read now.
  int64_t Recent(std::stop_token stop, core::Duration max_age) EXCLUDES(mu_);

  // Hears the credits the ships' answers carry; other notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

 private:
  // Constant after construction.
  const std::shared_ptr<api::ClientWithResponses> client_;
  dispatcher::RequestDispatcher& disp_;
  core::Clock& clock_;
  const ReadFunc on_read_;

  // State below is protected by mu_.
  core::Mutex mu_;
  std::optional<int64_t> last_ GUARDED_BY(mu_);
  core::TimePoint last_at_ GUARDED_BY(mu_){};
};

}  // namespace fleet
