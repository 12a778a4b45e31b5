/*
 * Fetches the agent's credits afresh on each Read, keeping no copy; an empty on_read_ is skipped,
 * since calling an empty std::function would throw.
 */
#include "fleet/credits.h"

#include <utility>

namespace fleet {

CreditsReader::CreditsReader(std::shared_ptr<api::ClientWithResponses> client, ReadFunc on_read)
    : client_(std::move(client)), on_read_(std::move(on_read)) {}

int64_t CreditsReader::Read(std::stop_token stop) {
  auto got = client_->GetMyAgentWithResponse(stop);
  if (!got || !got->JSON200) return 0;
  const int64_t credits = got->JSON200->Data.Credits;
  if (on_read_) on_read_(credits);
  return credits;
}

}  // namespace fleet
