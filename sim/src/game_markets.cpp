// Markets: prices that recover between trades, purchases and sales, jettisoning
// cargo, and the market as an agent sees it.
#include <fmt/format.h>

#include <algorithm>

#include "src/codes.h"
#include "src/game.h"
#include "src/game_helpers.h"
#include "src/market.h"
#include "src/wire.h"

namespace sim {

using namespace game_helpers;

// Prices recover lazily: a market's deviations change only when something touches the market, by
// the game seconds passed since Updated, and a trade then pushes one of them further. Purchase and
// Sell share one path, Trade, which makes its refusals before it moves credits or cargo, and then
// updates the deviation, the ledger and the market's recent list as one step under the lock.
// Deviation runs in step with the market's Goods, so one index serves both. The public handlers
// take mu_ themselves, while Refresh and Record take no lock and rely on the caller holding it.
MarketState& Game::Refresh(size_t m, TimePoint now) {
  MarketState& state = markets_[m];
  double elapsed = GameSecondsBetween(state.Updated, now);
  // With no time elapsed, or a negative one, neither the deviations nor Updated change, so a
  // second call at the same instant has no effect.
  if (elapsed > 0) {
    const MarketSpec& spec = universe_.Markets[m];
    for (size_t i = 0; i < spec.Goods.size(); ++i) {
      state.Deviation[i] = Recover(spec.Goods[i], state.Deviation[i], elapsed);
    }
    // Updated moves together with the deviations, or the same interval would be recovered again at
    // the next call.
    state.Updated = now;
  }
  return state;
}

void Game::Record(size_t m, Transaction t) {
  constexpr size_t kRecentTransactions = 20;
  std::deque<Transaction>& recent = markets_[m].Recent;
  // The oldest entry is at the front, so the 21st push drops the first.
  recent.push_back(std::move(t));
  while (recent.size() > kRecentTransactions) recent.pop_front();
}

Answer Game::GetMarket(std::string_view token, std::string_view system, std::string_view waypoint) {
  if (system != universe_.System) {
    return Refuse(404, code::kSystemNotFound, fmt::format("system {} not found", system));
  }
  if (universe_.FindWaypoint(waypoint) == nullptr) {
    return Refuse(404, code::kWaypointNotFound, fmt::format("waypoint {} not found", waypoint));
  }
  std::optional<size_t> m = universe_.MarketAt(waypoint);
  if (!m) return Refuse(404, code::kMarketNotFound, "there is no marketplace at this waypoint");
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  // A missing token, or one without an agent, is not refused here; present is then false and the
  // market is shown as to someone with no ship there.
  Agent* agent = token.empty() ? nullptr : FindAgent(token);
  bool present = agent != nullptr && HasShipAt(*agent, waypoint, now);
  MarketState& state = Refresh(*m, now);
  return Ok(MarketJson(universe_.Markets[*m], state, present));
}

Answer Game::Purchase(std::string_view token, std::string_view ship, const Json& body) {
  return Trade(token, ship, body, true);
}

Answer Game::Sell(std::string_view token, std::string_view ship, const Json& body) {
  return Trade(token, ship, body, false);
}

Answer Game::Trade(std::string_view token, std::string_view ship, const Json& body, bool buying) {
  // The body is parsed before the lock, but its faults are reported only after Locate, so a
  // refusal over the token or ship comes first.
  std::optional<std::string> symbol = StringMember(body, "symbol");
  std::optional<int> units = PositiveInt(body, "units");
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  Located at = Locate(token, ship, now);
  if (at.Refusal) return *at.Refusal;
  if (!symbol || !units || *units == 0) {
    return BadRequest("symbol and a positive number of units are required");
  }
  Ship& s = *at.Ship;
  Agent& agent = *at.Agent;
  if (s.Status != NavStatus::kDocked) {
    return Refuse(400, code::kNotDocked, "ship must be docked to trade");
  }
  std::optional<size_t> m = universe_.MarketAt(s.Waypoint);
  if (!m) return Refuse(404, code::kMarketNotFound, "there is no marketplace at this waypoint");
  std::optional<int> good = GoodIndex(*symbol);
  const auto& goods = universe_.Markets[*m].Goods;
  std::optional<size_t> slot;
  // An unknown symbol leaves good empty and the loop does not run, so it gets the same refusal as
  // a known good that this market does not list.
  for (size_t i = 0; good && i < goods.size(); ++i) {
    if (goods[i].Good == *good) slot = i;
  }
  if (!slot) {
    return Refuse(400, code::kNotTradedHere, "that good is not traded at this market",
                  {{"tradeSymbol", *symbol}});
  }
  const MarketGoodSpec& spec = goods[*slot];
  if (*units > spec.TradeVolume) {
    return Refuse(400, code::kOverTradeVolume, "more units than the market trades at once",
                  {{"tradeVolume", spec.TradeVolume}, {"units", *units}});
  }
  // This has to come before PriceAt, or the quote would rest on the deviation as it stood when the
  // market was last touched.
  MarketState& state = Refresh(*m, now);
  Quote quote = PriceAt(spec, state.Deviation[*slot]);
  // The whole batch goes at the one price quoted before it; its own impact reaches later quotes
  // through AfterTrade.
  int price = buying ? quote.PurchasePrice : quote.SellPrice;
  // The cast comes before the multiplication, so the product is formed in 64 bits.
  int64_t total = static_cast<int64_t>(price) * *units;
  if (buying) {
    int room = s.CargoCapacity - s.CargoUnits();
    if (*units > room) {
      return Refuse(400, code::kCargoFull, "not enough room in the cargo hold",
                    {{"room", room}, {"units", *units}});
    }
    if (total > agent.Credits) {
      return Refuse(400, code::kNotEnoughCredits, "not enough credits for this purchase",
                    {{"required", total}, {"available", agent.Credits}});
    }
    agent.Credits -= total;
    s.AddCargo(*good, *units);
  } else {
    int held = s.UnitsOf(*good);
    if (*units > held) {
      return Refuse(400, code::kNotEnoughCargo, "the ship does not hold that many units",
                    {{"held", held}, {"units", *units}});
    }
    agent.Credits += total;
    s.RemoveCargo(*good, *units);
  }
  state.Deviation[*slot] = AfterTrade(spec, state.Deviation[*slot], *units, buying);
  // Booked after the credits have changed, so the last field is the balance after the trade. The
  // amount before it is signed: 20 units at 50 give -1000 for a purchase and 1000 for a sale.
  Book(agent, LedgerEntry{now, buying ? MoneyKind::kPurchase : MoneyKind::kSale, s.Symbol, *good,
                          "", "", *units, price, buying ? -total : total, agent.Credits});
  Transaction t{s.Waypoint, s.Symbol, *good, buying ? "PURCHASE" : "SELL",
                *units,     price,    total, now};
  // The answer is built from t before t is moved into the market's recent list.
  Json data = {
      {"agent", AgentJson(agent)}, {"cargo", CargoJson(s)}, {"transaction", TransactionJson(t)}};
  Record(*m, std::move(t));
  return Ok(std::move(data), 201);
}

Answer Game::Jettison(std::string_view token, std::string_view ship, const Json& body) {
  std::optional<std::string> symbol = StringMember(body, "symbol");
  std::optional<int> units = PositiveInt(body, "units");
  core::MutexLock lock(mu_);
  Located at = Locate(token, ship, Now());
  if (at.Refusal) return *at.Refusal;
  if (!symbol || !units || *units == 0) {
    return BadRequest("symbol and a positive number of units are required");
  }
  Ship& s = *at.Ship;
  std::optional<int> good = GoodIndex(*symbol);
  // An unknown symbol counts as nothing held, so asking to drop 1 unit of it is refused as not
  // enough cargo and not as an unknown good.
  int held = good ? s.UnitsOf(*good) : 0;
  if (*units > held) {
    return Refuse(400, code::kNotEnoughCargo, "the ship does not hold that many units",
                  {{"held", held}, {"units", *units}});
  }
  // Only the hold changes: no credits, ledger entry or market deviation, and no docked check as in
  // Trade.
  s.RemoveCargo(*good, *units);
  return Ok({{"cargo", CargoJson(s)}});
}

}  // namespace sim
