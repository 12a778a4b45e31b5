// TradeTally: counts the trades the ship runners report and remembers the agent's
// credits as last seen (in a trade's or refuel's answer, or read by the fleet), for the
// metrics. It listens; it never asks the game for anything.
//
// Thread-safe: runners report from their own threads, readers read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "notice/notice.h"

namespace metrics {

struct TradeTotals {
  uint64_t Purchases = 0;
  uint64_t Sales = 0;
  int64_t PurchaseCredits = 0;
  int64_t SaleCredits = 0;
};

class TradeTally final : public notice::NoticeSink {
 public:
  // Counts purchases and sales and keeps the credits a notice reports; the other
  // notices are ignored.
  void Notify(const notice::Notice& n) override;
  // The credits as read from the game outside any ship's step.
  void RecordCredits(int64_t credits);

  TradeTotals Totals() const;
  std::optional<int64_t> Credits() const;

 private:
  std::atomic<uint64_t> purchases_{0};
  std::atomic<uint64_t> sales_{0};
  std::atomic<int64_t> purchase_credits_{0};
  std::atomic<int64_t> sale_credits_{0};
  std::atomic<bool> credits_known_{false};
  std::atomic<int64_t> credits_{0};
};

}  // namespace metrics
