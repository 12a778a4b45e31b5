/*
 * Keeps trade totals and the last credits figure in separate atomics, without a lock. Notify sorts
 * a notice by its kind and either adds to one pair of counters or hands the figure to
 * RecordCredits.
 */
#include "metrics/trade_tally.h"

#include <algorithm>

namespace metrics {

// A price is never negative; should an answer say otherwise it counts as nothing, so
// the credit totals only grow.
void TradeTally::Notify(const notice::Notice& n) {
  if (const auto* buy = std::get_if<notice::BuyDone>(&n)) {
    purchase_credits_.fetch_add(std::max<int64_t>(0, buy->TotalPrice), std::memory_order_relaxed);
    purchases_.fetch_add(1, std::memory_order_relaxed);
  } else if (const auto* sale = std::get_if<notice::SellDone>(&n)) {
    sale_credits_.fetch_add(std::max<int64_t>(0, sale->TotalPrice), std::memory_order_relaxed);
    sales_.fetch_add(1, std::memory_order_relaxed);
  } else if (const auto* credits = std::get_if<notice::CreditsSeen>(&n)) {
    RecordCredits(credits->Credits);
  }
}

void TradeTally::RecordCredits(int64_t credits) {
  credits_.store(credits, std::memory_order_relaxed);
  // Set after the figure and with release order: a reader whose acquire load in Credits sees true
  // also sees a stored figure, not the initial 0.
  credits_known_.store(true, std::memory_order_release);
}

TradeTotals TradeTally::Totals() const {
  // Four separate loads: a trade counted meanwhile may show in one total and not yet in another.
  return TradeTotals{purchases_.load(std::memory_order_relaxed),
                     sales_.load(std::memory_order_relaxed),
                     purchase_credits_.load(std::memory_order_relaxed),
                     sale_credits_.load(std::memory_order_relaxed)};
}

std::optional<int64_t> TradeTally::Credits() const {
  if (!credits_known_.load(std::memory_order_acquire)) return std::nullopt;
  return credits_.load(std::memory_order_relaxed);
}

}  // namespace metrics
