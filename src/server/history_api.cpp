/*
 * Reads stored credits and trades and renders them as JSON, and checks the query numbers that set
 * how far back or how many rows to read. The two factories return closures holding references to
 * the database and the clock, so nothing is queried until a request calls them. A closure derives
 * its window from one clock reading and returns a failed query's error in place of a partial
 * answer. The JSON functions need neither database nor clock, just a filled struct.
 */
#include "server/history_api.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/time_text.h"

namespace server {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Ordered JSON keeps the members in the order they are written below. The replace handler turns
// invalid UTF-8 in stored text into U+FFFD, where the default handler would throw.
std::string Dump(const OrderedJson& j) {
  return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace) + "\n";
}

}  // namespace

HistoryProvider CreditHistoryProvider(db::DBTX& db, core::Clock& clock) {
  return [&db, &clock](std::stop_token stop, int hours) -> core::Result<CreditHistory> {
    CreditHistory out;
    out.Hours = hours;
    out.To = clock.Now();
    out.From = out.To - std::chrono::hours(hours);
    auto samples = history::ListCreditSamples(db, stop, out.From);
    if (!samples) return core::Fail(samples.error());
    auto before = history::LastCreditSampleBefore(db, stop, out.From);
    if (before) {
      // The earlier sample is stamped with the window's start, not its own time, so the series
      // begins exactly at From. It goes in before Downsample and so counts towards
      // kMaxHistoryPoints.
      samples->insert(samples->begin(), history::CreditSample{out.From, before->Credits});
    } else if (!core::Is(before.error(), db::kErrNoRows)) {
      // Having no earlier sample is normal for a young database; any other error fails the whole
      // answer.
      return core::Fail(before.error());
    }
    out.Credits = history::Downsample(std::move(*samples), kMaxHistoryPoints);
    auto hourly = history::ListHourlyTrades(db, stop, out.From);
    if (!hourly) return core::Fail(hourly.error());
    out.Hourly = std::move(*hourly);
    return out;
  };
}

TradesProvider TradeLedgerProvider(db::DBTX& db, core::Clock& clock) {
  return [&db, &clock](std::stop_token stop, int limit) -> core::Result<TradeLedger> {
    TradeLedger out;
    auto trades = history::ListLatestTrades(db, stop, limit);
    if (!trades) return core::Fail(trades.error());
    out.Trades = std::move(*trades);
    // The window bounds the ship totals alone: the trades above are bounded by `limit`, so the two
    // parts may cover different periods.
    out.TotalsSince = clock.Now() - kShipTotalsWindow;
    auto ships = history::ListShipTradeTotals(db, stop, out.TotalsSince);
    if (!ships) return core::Fail(ships.error());
    out.Ships = std::move(*ships);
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
  // "24x" parses as 24 but leaves `stop` at the x, so it is refused here. "99999999999" is
  // consumed to its end and passes on to the range check.
  if (text->empty() || ec == std::errc::invalid_argument || stop != end) {
    return core::Fail(core::Errorf("{}: {:?} is not a whole number", name, *text));
  }
  // On overflow from_chars leaves `value` at 0, which a range including 0 would accept, hence the
  // test of `ec`. The message prints the text for the same reason.
  if (ec == std::errc::result_out_of_range || value < min || value > max) {
    return core::Fail(core::Errorf("{}: {} is out of range {}..{}", name, *text, min, max));
  }
  return value;
}

std::string HistoryJSON(const CreditHistory& history) {
  // Starting from array() makes an empty series come out as [] and not null.
  OrderedJson credits = OrderedJson::array();
  for (const auto& s : history.Credits) {
    credits.push_back(OrderedJson{{"time", core::FormatRFC3339(s.At)}, {"credits", s.Credits}});
  }
  OrderedJson hourly = OrderedJson::array();
  for (const auto& h : history.Hourly) {
    hourly.push_back(OrderedJson{{"hour", core::FormatRFC3339(h.Hour)},
                                 {"purchases", h.Purchases},
                                 {"sales", h.Sales},
                                 {"profit", h.Profit()},
                                 {"trades", h.Trades}});
  }
  return Dump(OrderedJson{{"hours", history.Hours},
                          {"from", core::FormatRFC3339(history.From)},
                          {"to", core::FormatRFC3339(history.To)},
                          {"credits", std::move(credits)},
                          {"hourly", std::move(hourly)}});
}

std::string LedgerJSON(const TradeLedger& ledger) {
  OrderedJson trades = OrderedJson::array();
  for (const auto& t : ledger.Trades) {
    trades.push_back(OrderedJson{{"time", core::FormatRFC3339(t.At)},
                                 {"ship", t.Ship},
                                 {"waypoint", t.Waypoint},
                                 {"good", t.Good},
                                 {"type", t.Type},
                                 {"units", t.Units},
                                 {"pricePerUnit", t.PricePerUnit},
                                 {"total", t.Total}});
  }
  OrderedJson ships = OrderedJson::array();
  for (const auto& s : ledger.Ships) {
    ships.push_back(OrderedJson{{"ship", s.Ship},
                                {"bought", s.Bought},
                                {"sold", s.Sold},
                                {"profit", s.Profit()},
                                {"trades", s.Trades}});
  }
  return Dump(OrderedJson{{"trades", std::move(trades)},
                          {"totalsSince", core::FormatRFC3339(ledger.TotalsSince)},
                          {"shipTotals", std::move(ships)}});
}

}  // namespace server
