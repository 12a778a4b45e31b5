// CreditsReader: the agent's credits read from the game directly (not through the
// dispatcher), for the scale loop's purchase rule and the contract manager. Every
// reading is also handed to the function given at construction (the metrics' tally).
//
// Thread-safe as the client and that function are.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>

#include "api/client.h"

namespace fleet {

class CreditsReader {
 public:
  using ReadFunc = std::function<void(int64_t credits)>;

  // `on_read` may be empty.
  explicit CreditsReader(std::shared_ptr<api::ClientWithResponses> client, ReadFunc on_read = {});

  // The agent's credits; 0 when they cannot be read (and nobody is told of that 0).
  int64_t Read(std::stop_token stop);

 private:
  // Constant after construction.
  const std::shared_ptr<api::ClientWithResponses> client_;
  const ReadFunc on_read_;
};

}  // namespace fleet
