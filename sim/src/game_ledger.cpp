// The ledger of every agent's money movements, and the credit series sampled once a
// game minute for /_sim/stats.
#include <fmt/format.h>

#include "src/codes.h"
#include "src/game.h"
#include "src/game_helpers.h"
#include "src/wire.h"

namespace sim {

using namespace game_helpers;

namespace {

// One sampling tick, in game seconds.
constexpr double kGameMinute = 60.0;

}  // namespace

// Only records: the caller must already have changed Credits and put the new balance in the entry.
// The totals are kept apart from the entries, so they still cover those trimmed below.
void Game::Book(Agent& agent, LedgerEntry e) {
  Ledger& l = agent.Ledger;
  l.Net += e.Amount;
  LedgerTotal& kind = l.ByKind[e.Kind];
  ++kind.Count;
  kind.Amount += e.Amount;
  // Contract payments carry no ship, so the totals by ship need not add up to Net.
  if (!e.Ship.empty()) {
    LedgerTotal& ship = l.ByShip[e.Ship];
    ++ship.Count;
    ship.Amount += e.Amount;
  }
  // Moved last, because the totals above still read the entry.
  l.Entries.push_back(std::move(e));
  // Drops the oldest entries first and counts them, so a reader of the ledger can tell that the
  // list is incomplete.
  while (l.Entries.size() > config_.MaxLedgerEntries) {
    l.Entries.pop_front();
    ++l.Dropped;
  }
}

Answer Game::AgentLedger(std::string_view agent_symbol) {
  core::MutexLock lock(mu_);
  const Agent* found = FindAgentBySymbol(agent_symbol);
  if (found == nullptr) {
    return Refuse(404, code::kNotFound, fmt::format("no agent {} in this universe", agent_symbol),
                  {{"agent", std::string(agent_symbol)}});
  }
  const Agent& agent = *found;
  const Ledger& l = agent.Ledger;
  auto nullable = [](const std::string& s) { return s.empty() ? Json(nullptr) : Json(s); };
  Json entries = Json::array();
  for (const LedgerEntry& e : l.Entries) {
    bool contract =
        e.Kind == MoneyKind::kContractAcceptance || e.Kind == MoneyKind::kContractFulfilment;
    // A negative good index stands for no good. Contract payments are lump sums, so their price is
    // null rather than the stored 0.
    Json j = {{"time", TimeText(e.Time)},
              {"kind", std::string(MoneyKindName(e.Kind))},
              {"ship", nullable(e.Ship)},
              {"good", e.Good >= 0 ? Json(GoodCatalog()[static_cast<size_t>(e.Good)].Symbol)
                                   : Json(nullptr)},
              {"units", e.Units},
              {"pricePerUnit", contract ? Json(nullptr) : Json(e.PricePerUnit)},
              {"amount", e.Amount},
              {"credits", e.Credits}};
    if (contract) j["contract"] = e.Contract;
    if (e.Kind == MoneyKind::kShipPurchase) j["shipType"] = e.ShipType;
    entries.push_back(std::move(j));
  }
  auto total = [](const LedgerTotal& t) { return Json{{"count", t.Count}, {"amount", t.Amount}}; };
  Json by_kind = Json::object();
  // Every kind is listed, with zeros if nothing was booked under it. Ships appear only once they
  // have an entry.
  for (MoneyKind k : kMoneyKinds) {
    auto it = l.ByKind.find(k);
    by_kind[std::string(MoneyKindName(k))] =
        total(it == l.ByKind.end() ? LedgerTotal{} : it->second);
  }
  Json by_ship = Json::object();
  for (const auto& [ship, t] : l.ByShip) by_ship[ship] = total(t);
  return Ok({{"agent", agent.Symbol},
             {"startingCredits", agent.StartingCredits},
             {"credits", agent.Credits},
             {"entries", std::move(entries)},
             {"dropped", l.Dropped},
             {"totals",
              {{"net", l.Net}, {"byKind", std::move(by_kind)}, {"byShip", std::move(by_ship)}}}});
}

// The reported interval grows with the stride: a stride of 4 means 240 game seconds between
// samples.
Json Game::AgentStats() const {
  core::MutexLock lock(mu_);
  Json out = Json::array();
  for (const auto& a : agents_) {
    Json samples = Json::array();
    for (const CreditSample& c : a->Series) {
      samples.push_back({{"time", TimeText(c.Time)}, {"credits", c.Credits}});
    }
    out.push_back({{"symbol", a->Symbol},
                   {"credits", a->Credits},
                   {"shipCount", a->Ships.size()},
                   {"creditsSeries",
                    {{"intervalGameSeconds", kGameMinute * static_cast<double>(a->SampleStride)},
                     {"samples", std::move(samples)}}}});
  }
  return out;
}

void Game::SampleCredits() {
  core::MutexLock lock(mu_);
  TimePoint now = Now();
  for (const auto& a : agents_) {
    ++a->SampleTicks;
    // Ticks count every call, but only multiples of the stride are stored.
    if (a->SampleTicks % a->SampleStride != 0) continue;
    a->Series.push_back(CreditSample{now, a->Credits});
    if (a->Series.size() >= config_.MaxCreditSamples) {
      // Keep every other sample (the first included) and sample half as often.
      size_t kept = 0;
      // Works in place because kept never runs ahead of i. Eight samples shrink to those at 0, 2,
      // 4 and 6 and the stride goes from 1 to 2, so the series still reaches back to its start
      // within a fixed size.
      for (size_t i = 0; i < a->Series.size(); i += 2) a->Series[kept++] = a->Series[i];
      a->Series.resize(kept);
      a->SampleStride *= 2;
    }
  }
}

// The period between calls stays the same when an agent's stride doubles; SampleCredits skips
// ticks instead.
core::Duration Game::SamplePeriod() const { return Scaled(kGameMinute); }

}  // namespace sim
