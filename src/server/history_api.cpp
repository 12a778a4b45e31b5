#include "server/history_api.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/time_text.h"

namespace server {

namespace {

using OrderedJson = nlohmann::ordered_json;

std::string Dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

}  // namespace

HistoryProvider CreditHistoryProvider(db::DBTX& db, core::Clock& clock) {
  return [&db, &clock](std::stop_token stop, int hours) -> core::Result<CreditHistory> {
    CreditHistory out;
    out.hours = hours;
    out.to = clock.Now();
    out.from = out.to - std::chrono::hours(hours);
    auto samples = history::ListCreditSamples(db, stop, out.from);
    if (!samples) return core::Fail(samples.error());
    auto before = history::LastCreditSampleBefore(db, stop, out.from);
    if (before) {
      samples->insert(samples->begin(), history::CreditSample{out.from, before->credits});
    } else if (!core::Is(before.error(), db::kErrNoRows)) {
      return core::Fail(before.error());
    }
    out.credits = history::Downsample(std::move(*samples), kMaxHistoryPoints);
    auto hourly = history::ListHourlyTrades(db, stop, out.from);
    if (!hourly) return core::Fail(hourly.error());
    out.hourly = std::move(*hourly);
    return out;
  };
}

TradesProvider TradeLedgerProvider(db::DBTX& db, core::Clock& clock) {
  return [&db, &clock](std::stop_token stop, int limit) -> core::Result<TradeLedger> {
    TradeLedger out;
    auto trades = history::ListLatestTrades(db, stop, limit);
    if (!trades) return core::Fail(trades.error());
    out.trades = std::move(*trades);
    out.totals_since = clock.Now() - kShipTotalsWindow;
    auto ships = history::ListShipTradeTotals(db, stop, out.totals_since);
    if (!ships) return core::Fail(ships.error());
    out.ships = std::move(*ships);
    return out;
  };
}

core::Result<int> QueryInt(std::string_view name, std::optional<std::string_view> text,
                           int fallback, int min, int max) {
  if (!text) return fallback;
  // from_chars takes an optional minus and digits only, so a plus sign, spaces and
  // anything after the digits are refused here; a minus is left to the range check.
  int value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  auto [stop, ec] = std::from_chars(begin, end, value);
  if (text->empty() || ec == std::errc::invalid_argument || stop != end) {
    return core::Fail(core::Errorf("{}: {:?} is not a whole number", name, *text));
  }
  if (ec == std::errc::result_out_of_range || value < min || value > max) {
    return core::Fail(core::Errorf("{}: {} is out of range {}..{}", name, *text, min, max));
  }
  return value;
}

std::string HistoryJSON(const CreditHistory& history) {
  OrderedJson credits = OrderedJson::array();
  for (const auto& s : history.credits) {
    credits.push_back(OrderedJson{{"time", core::FormatRFC3339(s.at)}, {"credits", s.credits}});
  }
  OrderedJson hourly = OrderedJson::array();
  for (const auto& h : history.hourly) {
    hourly.push_back(OrderedJson{{"hour", core::FormatRFC3339(h.hour)},
                                 {"purchases", h.purchases},
                                 {"sales", h.sales},
                                 {"profit", h.Profit()},
                                 {"trades", h.trades}});
  }
  return Dump(OrderedJson{{"hours", history.hours},
                          {"from", core::FormatRFC3339(history.from)},
                          {"to", core::FormatRFC3339(history.to)},
                          {"credits", std::move(credits)},
                          {"hourly", std::move(hourly)}});
}

std::string LedgerJSON(const TradeLedger& ledger) {
  OrderedJson trades = OrderedJson::array();
  for (const auto& t : ledger.trades) {
    trades.push_back(OrderedJson{{"time", core::FormatRFC3339(t.at)},
                                 {"ship", t.ship},
                                 {"waypoint", t.waypoint},
                                 {"good", t.good},
                                 {"type", t.type},
                                 {"units", t.units},
                                 {"pricePerUnit", t.price_per_unit},
                                 {"total", t.total}});
  }
  OrderedJson ships = OrderedJson::array();
  for (const auto& s : ledger.ships) {
    ships.push_back(OrderedJson{{"ship", s.ship},
                                {"bought", s.bought},
                                {"sold", s.sold},
                                {"profit", s.Profit()},
                                {"trades", s.trades}});
  }
  return Dump(OrderedJson{{"trades", std::move(trades)},
                          {"totalsSince", core::FormatRFC3339(ledger.totals_since)},
                          {"shipTotals", std::move(ships)}});
}

}  // namespace server
