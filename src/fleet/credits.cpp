/*
 * Keeps one credits figure with the time it was heard, written by Read and Notify under the same
 * lock and reused by Recent while it is fresh enough.
 */
#include "fleet/credits.h"

#include <utility>

#include "dispatcher/call.h"

namespace fleet {

CreditsReader::CreditsReader(std::shared_ptr<api::ClientWithResponses> client,
                             dispatcher::RequestDispatcher& disp, core::Clock& clock,
                             ReadFunc on_read)
    : client_(std::move(client)), disp_(disp), clock_(clock), on_read_(std::move(on_read)) {}

int64_t CreditsReader::Read(std::stop_token stop) {
  auto got = dispatcher::Call<api::GetMyAgentResponse>(
      disp_, stop, dispatcher::PriorityNormal, dispatcher::Repeat::kRepeatable, *client_,
      [](api::ClientWithResponses& c, std::stop_token s) { return c.GetMyAgentWithResponse(s); });
  // Returning here leaves the last good figure and its time untouched.
  if (!got || !got->JSON200) return 0;
  const int64_t credits = got->JSON200->Data.Credits;
  {
    core::MutexLock lock(mu_);
    last_ = credits;
    last_at_ = clock_.Now();
  }
  // Runs with mu_ released, so a slow callback does not block Notify or Recent.
  if (on_read_) on_read_(credits);
  return credits;
}

int64_t CreditsReader::Recent(std::stop_token stop, core::Duration max_age) {
  {
    core::MutexLock lock(mu_);
    // The limit is inclusive: at a max_age of five minutes, a figure exactly five minutes old is
    // still used. The lock ends before Read, which takes mu_ itself.
    if (last_ && clock_.Now() - last_at_ <= max_age) return *last_;
  }
  return Read(std::move(stop));
}

void CreditsReader::Notify(const notice::Notice& n) {
  const auto* seen = std::get_if<notice::CreditsSeen>(&n);
  if (seen == nullptr) return;
  core::MutexLock lock(mu_);
  last_ = seen->Credits;
  last_at_ = clock_.Now();
}

}  // namespace fleet
