// Contracts: offers that fall due every game half hour, acceptance, deliveries and
// fulfilment. An offer asks for an exported good (or one the asteroids yield) at a
// market that imports it.
#include <algorithm>
#include <cmath>

#include "src/codes.h"
#include "src/game.h"
#include "src/game_helpers.h"
#include "src/market.h"
#include "src/wire.h"

namespace sim {

using namespace game_helpers;

namespace {

// Game seconds. Lengths like this one go through Scaled before they are added to a TimePoint.
constexpr double kGameDay = 86400.0;
constexpr double kOfferInterval = 1800.0;  // a new contract offer every game half hour
// Caps only what RefreshOffers adds. Accepted contracts do not count towards it, so an agent can
// hold more live contracts than this.
constexpr size_t kMaxOpenOffers = 3;
constexpr size_t kMaxClosedContracts = 10;

// The clock that matters changes on acceptance: an offer lives until DeadlineToAccept, an accepted
// contract until Deadline. The deadline instant itself already counts as past, matching the
// refusals in AcceptContract and DeliverContract.
bool Live(const Contract& c, TimePoint now) {
  if (c.Fulfilled) return false;
  return c.Accepted ? now < c.Deadline : now < c.DeadlineToAccept;
}

// Needs no Fulfilled test, because FulfillContract refuses a contract that was not accepted first.
bool OpenOffer(const Contract& c, TimePoint now) { return !c.Accepted && now < c.DeadlineToAccept; }

}  // namespace

// Builds an offer in three steps: list the candidate goods with their prices, draw a good and a
// reward, then draw a destination. It refreshes every market on the way and takes several draws
// from rng_, so changing the number or order of draws changes whatever is drawn from that stream
// afterwards.
Contract Game::NewContract(TimePoint now) {
  // Cheapest current export price of every good some market exports (fuel aside),
  // and the goods that come out of the asteroids of this system.
  std::vector<std::pair<int, int>> exported;  // good, cheapest purchase price
  std::vector<int> mined;
  // The result is dereferenced untested, so the catalogue must contain FUEL.
  const int fuel = *GoodIndex("FUEL");
  for (size_t m = 0; m < universe_.Markets.size(); ++m) {
    const auto& goods = universe_.Markets[m].Goods;
    // Refresh comes before the price is read, so that the offer is based on the market as it
    // stands now. Deviation runs parallel to Goods: the same index i serves both.
    MarketState& state = Refresh(m, now);
    for (size_t i = 0; i < goods.size(); ++i) {
      if (goods[i].Type != TradeType::kExport || goods[i].Good == fuel) continue;
      int price = PriceAt(goods[i], state.Deviation[i]).PurchasePrice;
      auto it = std::find_if(exported.begin(), exported.end(),
                             [&](const auto& e) { return e.first == goods[i].Good; });
      if (it == exported.end()) {
        exported.emplace_back(goods[i].Good, price);
      } else {
        // The reward is worked out from the cheapest source, whichever market that is.
        it->second = std::min(it->second, price);
      }
    }
  }
  for (const Waypoint& w : universe_.Waypoints) {
    if (!IsAsteroid(w)) continue;
    for (int g : DepositsAt(w)) {
      // A good found on many asteroids is listed once, so its abundance does not give it more
      // entries in the draw. One asteroid anywhere is enough to fill the list, since DepositsAt
      // falls back to sand and ice.
      if (std::find(mined.begin(), mined.end(), g) == mined.end()) mined.push_back(g);
    }
  }
  // Puts the list in an order that does not depend on how the waypoints are arranged.
  std::sort(mined.begin(), mined.end());

  Contract c;
  c.ID = NewId(25);
  c.UnitsRequired = rng_.Int(10, 40);
  int64_t total = 0;
  // About a quarter of the offers ask for a mined good. With no exports that branch is certain,
  // and the short circuit then skips the Chance draw.
  if (exported.empty() || rng_.Chance(0.25)) {
    c.Good = rng_.Pick(mined);
    int base = GoodCatalog()[static_cast<size_t>(c.Good)].BasePrice;
    // Based on the catalogue price, as a mined good may have no market exporting it. For example
    // 20 units at base price 50 and a factor of 2.0 pay 2000.
    total = static_cast<int64_t>(std::llround(c.UnitsRequired * base * rng_.Real(1.8, 2.4)));
  } else {
    auto [good, price] = rng_.Pick(exported);
    c.Good = good;
    // For example 20 units at 100 and a factor of 1.5 give 3000, plus the flat 1000 makes 4000.
    // The flat part weighs more on small contracts: 100 per unit for 10 units, 25 per unit for 40.
    total =
        static_cast<int64_t>(std::llround(c.UnitsRequired * price * rng_.Real(1.25, 1.6))) + 1000;
  }
  // Delivered to a market that imports the good, or else to any market that trades it.
  std::vector<std::string> importers;
  // Holds the markets that trade the good in any way other than importing it; used only when
  // nobody imports it.
  std::vector<std::string> traders;
  for (const MarketSpec& spec : universe_.Markets) {
    for (const MarketGoodSpec& g : spec.Goods) {
      if (g.Good != c.Good) continue;
      (g.Type == TradeType::kImport ? importers : traders).push_back(spec.Waypoint);
    }
  }
  // Falls back from importers to other traders and then to the headquarters, so the Pick below has
  // at least one entry.
  if (importers.empty())
    importers = traders.empty() ? std::vector<std::string>{universe_.Headquarters} : traders;
  c.Destination = rng_.Pick(importers);
  // Integer division rounds the advance down, and the subtraction gives the remainder to the final
  // payment, so the two add up to total exactly: 4003 splits into 800 and 3203.
  c.OnAccepted = total / 5;
  c.OnFulfilled = total - c.OnAccepted;
  // Both deadlines count from the making of the offer, not from its acceptance. An offer accepted
  // half a day after it was made leaves six and a half days to deliver.
  c.DeadlineToAccept = ToMillis(now + Scaled(kGameDay));
  c.Deadline = ToMillis(now + Scaled(7 * kGameDay));
  return c;
}

// Sets NextOffer, the starting point from which RefreshOffers counts the offers that have fallen
// due.
void Game::FirstOffer(Agent& agent, TimePoint now) {
  agent.Contracts.push_back(NewContract(now));
  agent.NextOffer = ToMillis(now + Scaled(kOfferInterval));
}

// Offers are not made by a timer: each contract request calls this first to catch up on the time
// that has passed. It may add, reorder and erase contracts, so pointers into agent.Contracts must
// be taken after it, not before.
void Game::RefreshOffers(Agent& agent, TimePoint now) {
  const core::Duration interval = Scaled(kOfferInterval);
  // A scaled interval of zero would divide by zero below; in that case no further offers are made.
  if (interval > core::Duration::zero() && now >= agent.NextOffer) {
    // Counts the offer due at NextOffer plus one for each whole interval since. With a scaled
    // interval of 30 minutes, NextOffer at 12:00 and now at 13:05, due is 65 / 30 + 1 = 3 and
    // NextOffer moves to 13:30, which is later than now.
    long long due = (now - agent.NextOffer) / interval + 1;
    agent.NextOffer += interval * due;
    size_t open =
        static_cast<size_t>(std::count_if(agent.Contracts.begin(), agent.Contracts.end(),
                                          [&](const Contract& c) { return OpenOffer(c, now); }));
    // Offers that find no free place are lost, because NextOffer has already moved past them. With
    // three due and one open, two are added. They are dated from now, not from the moment they
    // fell due.
    for (long long i = 0; i < due && open < kMaxOpenOffers; ++i, ++open)
      agent.Contracts.push_back(NewContract(now));
  }
  // Live contracts first, in the order they came; of the others only the latest few stay.
  std::stable_partition(agent.Contracts.begin(), agent.Contracts.end(),
                        [&](const Contract& c) { return Live(c, now); });
  size_t live = static_cast<size_t>(std::count_if(agent.Contracts.begin(), agent.Contracts.end(),
                                                  [&](const Contract& c) { return Live(c, now); }));
  size_t closed = agent.Contracts.size() - live;
  // After the partition, live is also the index of the first closed contract. A contract erased
  // here is answered with 404 from then on.
  if (closed > kMaxClosedContracts) {
    auto first = agent.Contracts.begin() + static_cast<std::ptrdiff_t>(live);
    agent.Contracts.erase(first, first + static_cast<std::ptrdiff_t>(closed - kMaxClosedContracts));
  }
}

// Returns a pointer into agent.Contracts, or nullptr for an unknown id. It holds only until the
// container is next changed.
Contract* Game::FindContract(Agent& agent, std::string_view id) {
  for (Contract& c : agent.Contracts) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

Answer Game::ListContracts(std::string_view token, Paging paging) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  RefreshOffers(*agent, Now());
  std::vector<Json> contracts;
  for (const Contract& c : agent->Contracts) contracts.push_back(ContractJson(c));
  size_t total = 0;
  // PageOf sets total, so it has to run before the Page call that reads it.
  Json page = PageOf(contracts, paging, total);
  return Page(std::move(page), total, paging.Page, paging.Limit);
}

Answer Game::GetContract(std::string_view token, std::string_view id) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  // Even this read can change the agent: offers that have fallen due are added first.
  RefreshOffers(*agent, Now());
  Contract* c = FindContract(*agent, id);
  if (c == nullptr) return Refuse(404, code::kContractNotFound, "contract not found");
  return Ok(ContractJson(*c));
}

Answer Game::AcceptContract(std::string_view token, std::string_view id) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  // One reading of the clock serves the whole request, so the refresh and the expiry test below
  // cannot disagree.
  TimePoint now = Now();
  RefreshOffers(*agent, now);
  Contract* c = FindContract(*agent, id);
  if (c == nullptr) return Refuse(404, code::kContractNotFound, "contract not found");
  if (c->Accepted)
    return Refuse(400, code::kContractAlreadyAccepted, "contract is already accepted");
  // An expired offer stays in the list for a while as a closed contract, which is why it can be
  // found here and refused as expired.
  if (now >= c->DeadlineToAccept)
    return Refuse(400, code::kContractExpired, "the offer has expired");
  c->Accepted = true;
  // Credits change before Book is called, because the entry records the balance after the payment.
  // The empty ship keeps the payment out of the totals by ship.
  agent->Credits += c->OnAccepted;
  Book(*agent, LedgerEntry{now, MoneyKind::kContractAcceptance, "", c->Good, c->ID, "",
                           c->UnitsRequired, 0, c->OnAccepted, agent->Credits});
  return Ok({{"agent", AgentJson(*agent)}, {"contract", ContractJson(*c)}});
}

Answer Game::DeliverContract(std::string_view token, std::string_view id, const Json& body) {
  std::optional<std::string> ship = StringMember(body, "shipSymbol");
  std::optional<std::string> symbol = StringMember(body, "tradeSymbol");
  std::optional<int> units = PositiveInt(body, "units");
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  // A missing units member is nullopt and an invalid one is 0; both get the same answer. The test
  // waits until the token is known, so an unknown agent gets 401 even with a bad body.
  if (!ship || !symbol || !units || *units == 0) {
    return BadRequest("shipSymbol, tradeSymbol and a positive number of units are required");
  }
  TimePoint now = Now();
  RefreshOffers(*agent, now);
  Contract* c = FindContract(*agent, id);
  if (c == nullptr) return Refuse(404, code::kContractNotFound, "contract not found");
  if (!c->Accepted)
    return Refuse(400, code::kContractNotAccepted, "contract has not been accepted");
  if (c->Fulfilled) return Refuse(400, code::kContractFulfilled, "contract is already fulfilled");
  if (now >= c->Deadline)
    return Refuse(400, code::kContractExpired, "the contract deadline has passed");
  Located at = Locate(token, *ship, now);
  if (at.Refusal) return *at.Refusal;
  Ship& s = *at.Ship;
  // Navigate sets Waypoint to the destination at departure, so a ship still flying there would
  // pass the destination test below. The status tests must therefore stay.
  if (s.Status == NavStatus::kInTransit) return InTransit(s, now);
  if (s.Status != NavStatus::kDocked)
    return Refuse(400, code::kNotDocked, "ship must be docked to deliver");
  if (s.Waypoint != c->Destination) {
    return Refuse(400, code::kNotAtDestination, "ship is not at the contract's destination",
                  {{"destinationSymbol", c->Destination}});
  }
  std::optional<int> good = GoodIndex(*symbol);
  if (!good || *good != c->Good) {
    return Refuse(400, code::kWrongGood, "the contract does not ask for that good",
                  {{"tradeSymbol", GoodCatalog()[static_cast<size_t>(c->Good)].Symbol}});
  }
  int held = s.UnitsOf(*good);
  if (*units > held) {
    return Refuse(400, code::kNotEnoughCargo, "the ship does not hold that many units",
                  {{"held", held}, {"units", *units}});
  }
  // A delivery is taken whole or refused. With 40 required and 25 delivered, 15 are accepted and
  // 16 refused, so UnitsFulfilled does not pass UnitsRequired.
  int remaining = c->UnitsRequired - c->UnitsFulfilled;
  if (*units > remaining) {
    return Refuse(400, code::kTooManyUnits, "more units than the contract still needs",
                  {{"remaining", remaining}, {"units", *units}});
  }
  // Every refusal lies above this line, so cargo and contract change together or not at all. No
  // money moves here; FulfillContract pays.
  s.RemoveCargo(*good, *units);
  c->UnitsFulfilled += *units;
  return Ok({{"contract", ContractJson(*c)}, {"cargo", CargoJson(s)}});
}

Answer Game::FulfillContract(std::string_view token, std::string_view id) {
  core::MutexLock lock(mu_);
  Agent* agent = FindAgent(token);
  if (agent == nullptr) return Unauthorized();
  TimePoint now = Now();
  RefreshOffers(*agent, now);
  Contract* c = FindContract(*agent, id);
  if (c == nullptr) return Refuse(404, code::kContractNotFound, "contract not found");
  if (!c->Accepted)
    return Refuse(400, code::kContractNotAccepted, "contract has not been accepted");
  if (c->Fulfilled) return Refuse(400, code::kContractFulfilled, "contract is already fulfilled");
  // Deadline is not tested here. Once all units are delivered, the contract can still be fulfilled
  // later, for as long as RefreshOffers keeps it.
  if (c->UnitsFulfilled < c->UnitsRequired) {
    return Refuse(400, code::kContractIncomplete, "not every unit has been delivered",
                  {{"unitsRequired", c->UnitsRequired}, {"unitsFulfilled", c->UnitsFulfilled}});
  }
  // The flag makes a second call stop at the refusal above, so the reward is paid once.
  c->Fulfilled = true;
  agent->Credits += c->OnFulfilled;
  Book(*agent, LedgerEntry{now, MoneyKind::kContractFulfilment, "", c->Good, c->ID, "",
                           c->UnitsRequired, 0, c->OnFulfilled, agent->Credits});
  return Ok({{"agent", AgentJson(*agent)}, {"contract", ContractJson(*c)}});
}

}  // namespace sim
