/*
 * Builds a one-system universe from a seed, first the waypoints and their traits, then the markets
 * and their goods, and answers lookups over the result and over the fixed tables of goods and
 * traits. GenerateUniverse calls TryGenerate with a new Rng until a layout passes. TryGenerate
 * places bodies through a Builder, picks markets and shipyards, hands the market symbols to
 * LayOutMarkets and fills the lookup maps last. One Rng runs through a whole attempt, so adding,
 * removing or reordering a draw changes what is drawn after it for the same seed.
 */
#include "src/universe.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "src/rng.h"

namespace sim {
namespace {

// Goods that come out of the ground or a gas giant; every one of them is imported
// somewhere so that a miner always has a buyer.
const char* const kRawGoods[] = {"IRON_ORE",         "COPPER_ORE",      "ALUMINUM_ORE",
                                 "SILICON_CRYSTALS", "QUARTZ_SAND",     "ICE_WATER",
                                 "AMMONIA_ICE",      "PRECIOUS_STONES", "LIQUID_HYDROGEN",
                                 "LIQUID_NITROGEN",  "HYDROCARBON"};

// The position of a row is the good's index, which markets, cargo and ledgers store in place of
// the symbol. Moving or inserting a row therefore renumbers goods and also changes which ones a
// seed picks.
std::vector<GoodInfo> BuildCatalog() {
  struct Row {
    const char* Symbol;
    int Price;
    const char* Description;
  };
  static const Row kRows[] = {
      {"FUEL", 72, "Refined propellant for ship engines."},
      {"IRON_ORE", 38, "Unrefined iron-bearing rock."},
      {"COPPER_ORE", 44, "Unrefined copper-bearing rock."},
      {"ALUMINUM_ORE", 50, "Bauxite ready for smelting."},
      {"SILICON_CRYSTALS", 34, "Raw silicon crystals for the chip foundries."},
      {"QUARTZ_SAND", 20, "Fine quartz sand for glass and optics."},
      {"ICE_WATER", 14, "Frozen water cut from asteroid ice."},
      {"AMMONIA_ICE", 26, "Frozen ammonia for fertiliser plants."},
      {"PRECIOUS_STONES", 88, "Uncut gems sorted from asteroid rubble."},
      {"LIQUID_HYDROGEN", 30, "Hydrogen siphoned from a gas giant."},
      {"LIQUID_NITROGEN", 28, "Nitrogen siphoned from a gas giant."},
      {"HYDROCARBON", 46, "Light hydrocarbons from gas giant clouds."},
      {"IRON", 120, "Smelted iron ingots."},
      {"COPPER", 130, "Refined copper bars."},
      {"ALUMINUM", 140, "Refined aluminium sheet."},
      {"FERTILIZERS", 82, "Nitrogen-rich fertilisers for hydroponics."},
      {"PLASTICS", 115, "Moulded polymer stock."},
      {"FABRICS", 150, "Bolts of technical cloth."},
      {"FOOD", 92, "Packaged rations and fresh produce."},
      {"POLYNUCLEOTIDES", 210, "Synthetic genetic feedstock."},
      {"ELECTRONICS", 420, "Consumer and industrial electronics."},
      {"MACHINERY", 360, "Heavy industrial machinery."},
      {"MEDICINE", 460, "Pharmaceuticals and medical kits."},
      {"CLOTHING", 310, "Garments for station dwellers."},
      {"EQUIPMENT", 520, "Tools and field equipment."},
      {"JEWELRY", 720, "Finished jewellery."},
      {"SHIP_PLATING", 820, "Armoured hull plating."},
      {"EXPLOSIVES", 260, "Mining charges and demolition compounds."},
      {"MICROPROCESSORS", 950, "Processor dies."},
      {"ADVANCED_CIRCUITRY", 1750, "High-density circuit assemblies."},
  };
  std::vector<GoodInfo> out;
  for (const Row& r : kRows) {
    std::string name;
    bool start = true;
    // Derives the display name from the symbol: an underscore becomes a space and only the first
    // letter of each word stays upper case, so IRON_ORE becomes "Iron Ore".
    for (const char* p = r.Symbol; *p != '\0'; ++p) {
      if (*p == '_') {
        name += ' ';
        start = true;
      } else {
        name += start ? *p : static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
        start = false;
      }
    }
    out.push_back(GoodInfo{r.Symbol, name, r.Description, r.Price});
  }
  return out;
}

// TraitInfo searches these rows by symbol. A trait that TryGenerate assigns needs a row here, or
// it would be described as UNKNOWN.
std::vector<Trait> BuildTraits() {
  return {
      {"MARKETPLACE", "Marketplace", "A hub where goods are bought and sold."},
      {"SHIPYARD", "Shipyard", "A facility that builds and sells ships."},
      {"FUEL_STATION", "Fuel Station", "A depot that sells fuel to passing ships."},
      {"OUTPOST", "Outpost", "A small settlement with basic services."},
      {"TEMPERATE", "Temperate", "Mild climate and liquid water."},
      {"BARREN", "Barren", "A lifeless, airless surface."},
      {"FROZEN", "Frozen", "Surface locked under ice."},
      {"VOLCANIC", "Volcanic", "Active volcanoes and lava plains."},
      {"OCEAN", "Ocean", "A world covered by deep water."},
      {"ROCKY", "Rocky", "Broken rock and canyons."},
      {"COMMON_METAL_DEPOSITS", "Common Metal Deposits", "Iron, copper and aluminium ores."},
      {"MINERAL_DEPOSITS", "Mineral Deposits", "Silicon, quartz and other minerals."},
      {"PRECIOUS_METAL_DEPOSITS", "Precious Metal Deposits", "Veins of precious stones."},
      {"ICE_CRYSTALS", "Ice Crystals", "Water and ammonia ices."},
      {"STRIPPED", "Stripped", "Mined out; yields are poor."},
      {"VIBRANT_AURORAS", "Vibrant Auroras", "Bright auroras in the upper atmosphere."},
      {"STRONG_MAGNETOSPHERE", "Strong Magnetosphere", "A powerful magnetic field."},
  };
}

constexpr int kMaxCoordinate = 245;

// The layout being built; turned into a Universe at the end.
struct Builder {
  // Shared with TryGenerate, whose own draws interleave with those made in Spot.
  sim::Rng& Rng;
  std::vector<Waypoint> Waypoints;
  std::string System;
  char NextLetter = 'A';

  std::string NewGroup() { return std::string(1, NextLetter++); }

  // The returned reference points into Waypoints and is good only until the next Add, which may
  // reallocate the vector. Code that needs a body for longer keeps its index.
  Waypoint& Add(const std::string& group, int number, std::string type, int x, int y) {
    Waypoint w;
    w.Symbol = fmt::format("{}-{}{}", System, group, number);
    w.Type = std::move(type);
    w.X = x;
    w.Y = y;
    Waypoints.push_back(std::move(w));
    return Waypoints.back();
  }

  // Takes the parent by index because Add may move the parent in memory. The coordinates are
  // copied as plain ints before the vector grows, and the new body shares them exactly, so it lies
  // at distance 0 from its parent. The link is stored on both sides, as symbols, which stay right
  // when the waypoints are sorted later.
  Waypoint& AddOrbital(size_t parent, const std::string& group, int number, std::string type) {
    Waypoint& w = Add(group, number, std::move(type), Waypoints[parent].X, Waypoints[parent].Y);
    w.Orbits = Waypoints[parent].Symbol;
    Waypoints[parent].Orbitals.push_back(w.Symbol);
    return w;
  }

  // A free spot at a distance from the centre in [rmin, rmax], keeping clear of
  // the other top-level bodies; angle_span limits the direction around `angle`.
  std::pair<int, int> Spot(double rmin, double rmax, double angle, double angle_span) {
    // Tries up to 60 random spots and returns the first that is at least 14 from everything placed
    // so far. If none is, the one with the widest gap wins, so callers always get a position but
    // not always the full clearance. The first try beats the starting gap of -1, so (0, 0) is
    // never the fallback by default.
    std::pair<int, int> best{0, 0};
    double best_gap = -1;
    for (int attempt = 0; attempt < 60; ++attempt) {
      double r = Rng.Real(rmin, rmax);
      double a = angle + Rng.Real(-angle_span, angle_span);
      int x = std::clamp(static_cast<int>(std::lround(r * std::cos(a))), -kMaxCoordinate,
                         kMaxCoordinate);
      int y = std::clamp(static_cast<int>(std::lround(r * std::sin(a))), -kMaxCoordinate,
                         kMaxCoordinate);
      // With nothing placed yet the gap stays at 1e9 and the first try is accepted, as happens for
      // the home planet.
      double gap = 1e9;
      for (const Waypoint& w : Waypoints) {
        gap = std::min(gap, std::hypot(w.X - x, w.Y - y));
      }
      if (gap >= 14) return {x, y};
      if (gap > best_gap) {
        best_gap = gap;
        best = {x, y};
      }
    }
    return best;
  }

  // Returns Waypoints.size() for an unknown symbol. The callers index with the result unchecked,
  // which relies on their symbols having been taken from Waypoints.
  size_t IndexOf(const std::string& symbol) const {
    for (size_t i = 0; i < Waypoints.size(); ++i) {
      if (Waypoints[i].Symbol == symbol) return i;
    }
    return Waypoints.size();
  }
};

constexpr double kTau = 2 * std::numbers::pi;

void AddTrait(Waypoint& w, const std::string& trait) {
  if (!w.HasTrait(trait)) w.Traits.push_back(trait);
}

// Cheap goods trade in larger lots: IRON_ORE at 38 gives 60, IRON at 120 gives 40, ELECTRONICS at
// 420 gives 20 and SHIP_PLATING at 820 gives 10.
int TradeVolumeFor(int base_price) {
  if (base_price <= 60) return 60;
  if (base_price <= 160) return 40;
  if (base_price <= 600) return 20;
  return 10;
}

// Draws the terms on which one market trades one good. Exports are priced below the catalog price
// and imports above it, which is what makes hauling between markets pay. The number of draws
// depends on the type, as an exchange draws no activity and keeps the default one.
MarketGoodSpec MakeGood(Rng& rng, int good, TradeType type) {
  const GoodInfo& info = GoodCatalog()[static_cast<size_t>(good)];
  MarketGoodSpec g;
  g.Good = good;
  g.Type = type;
  g.TradeVolume = TradeVolumeFor(info.BasePrice);
  double factor = rng.Real(0.9, 1.1);
  // Repeated entries are weights: GROWING and STRONG each come up twice as often as WEAK or
  // RESTRICTED.
  static const std::vector<std::string> kActivities = {"WEAK",   "GROWING", "GROWING",
                                                       "STRONG", "STRONG",  "RESTRICTED"};
  switch (type) {
    case TradeType::kExport:
      // The total factor for an export runs from 0.72 to 0.88 and for an import from 1.17 to 1.43,
      // so the two never overlap. IRON at 120 is based at 86 to 106 where exported and at 140 to
      // 172 where imported.
      factor *= 0.8;
      g.Spread = 0.10;
      g.Rest = rng.Real(-0.30, 0.0);
      g.Activity = rng.Pick(kActivities);
      break;
    case TradeType::kImport:
      factor *= 1.3;
      g.Spread = 0.06;
      g.Rest = rng.Real(-0.05, 0.20);
      g.Activity = rng.Pick(kActivities);
      break;
    case TradeType::kExchange:
      g.Spread = 0.08;
      g.Rest = rng.Real(-0.10, 0.10);
      break;
  }
  // The floor of 2 matters only for very cheap goods; the cheapest in the catalog, ICE_WATER at
  // 14, still comes to 10 as an export.
  g.BasePurchase = std::max(2, static_cast<int>(std::lround(info.BasePrice * factor)));
  return g;
}

bool Carries(const MarketSpec& m, int good) {
  return std::any_of(m.Goods.begin(), m.Goods.end(),
                     [good](const MarketGoodSpec& g) { return g.Good == good; });
}

int CountType(const MarketSpec& m, TradeType t) {
  return static_cast<int>(std::count_if(m.Goods.begin(), m.Goods.end(),
                                        [t](const MarketGoodSpec& g) { return g.Type == t; }));
}

// Places `count` entries of `good` with type `t` at distinct markets that do not
// carry it yet. Returns the markets chosen.
std::vector<size_t> Place(Rng& rng, std::vector<MarketSpec>& markets, int good, TradeType t,
                          int count) {
  // Walking a shuffled list of indices gives random markets without repeats. Fewer than `count`
  // are chosen if too few markets lack the good.
  std::vector<size_t> order(markets.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  rng.Shuffle(order);
  std::vector<size_t> chosen;
  for (size_t i : order) {
    if (static_cast<int>(chosen.size()) >= count) break;
    if (Carries(markets[i], good)) continue;
    markets[i].Goods.push_back(MakeGood(rng, good, t));
    chosen.push_back(i);
  }
  return chosen;
}

std::vector<MarketSpec> LayOutMarkets(Rng& rng, const std::vector<std::string>& market_waypoints,
                                      const std::string& fuel_station) {
  // Dereferenced unchecked, like the raw goods below, so these symbols must stay in the catalog.
  const int fuel = *GoodIndex("FUEL");
  std::vector<MarketSpec> trading;  // every market but the fuel station
  for (const std::string& w : market_waypoints) {
    if (w != fuel_station) trading.push_back(MarketSpec{w, {}});
  }

  for (const char* raw : kRawGoods) {
    int good = *GoodIndex(raw);
    // Place skips markets that already carry the good, so an export added on the next line lands
    // at a different market from the importers.
    Place(rng, trading, good, TradeType::kImport, rng.Int(1, 2));
    if (rng.Chance(0.35)) Place(rng, trading, good, TradeType::kExport, 1);
  }
  std::vector<int> processed;
  for (size_t i = 0; i < GoodCatalog().size(); ++i) {
    int good = static_cast<int>(i);
    bool raw = std::any_of(std::begin(kRawGoods), std::end(kRawGoods),
                           [&](const char* r) { return GoodCatalog()[i].Symbol == r; });
    if (!raw && good != fuel) processed.push_back(good);
  }
  rng.Shuffle(processed);
  // Keeps the first 10 to 12 of the 18 shuffled goods, so universes differ in what they trade. The
  // catalog must hold at least 12 such goods: a shorter list would be padded with index 0, which
  // is FUEL.
  processed.resize(static_cast<size_t>(rng.Int(10, 12)));
  for (int good : processed) {
    Place(rng, trading, good, TradeType::kExport, rng.Int(1, 2));
    Place(rng, trading, good, TradeType::kImport, rng.Int(1, 2));
  }
  for (MarketSpec& m : trading) {
    // Every market needs something to sell and something to buy.
    for (TradeType t : {TradeType::kExport, TradeType::kImport}) {
      // A pick the market already carries adds nothing and uses up a try; the limit of 50 keeps
      // the loop finite.
      for (int tries = 0; CountType(m, t) == 0 && tries < 50; ++tries) {
        int good = rng.Pick(processed);
        if (!Carries(m, good)) m.Goods.push_back(MakeGood(rng, good, t));
      }
    }
    if (rng.Chance(0.3)) {
      int good = rng.Pick(processed);
      if (!Carries(m, good)) m.Goods.push_back(MakeGood(rng, good, TradeType::kExchange));
    }
    // Fuel was kept out of every earlier step, so this adds it exactly once to each market.
    m.Goods.push_back(MakeGood(rng, fuel, TradeType::kExchange));
    // Groups the goods by type, and stability keeps the order in which they were added within a
    // type. MarketState holds its deviations in this same order.
    std::stable_sort(m.Goods.begin(), m.Goods.end(),
                     [](const MarketGoodSpec& a, const MarketGoodSpec& b) {
                       return static_cast<int>(a.Type) < static_cast<int>(b.Type);
                     });
  }

  // Returns the markets in the order of market_waypoints, with the fuel station, which exports
  // fuel and nothing else, back in its place.
  std::vector<MarketSpec> out;
  for (const std::string& w : market_waypoints) {
    if (w == fuel_station) {
      MarketGoodSpec g = MakeGood(rng, fuel, TradeType::kExport);
      out.push_back(MarketSpec{w, {g}});
    } else {
      for (MarketSpec& m : trading) {
        if (m.Waypoint == w) out.push_back(std::move(m));
      }
    }
  }
  return out;
}

// Makes one attempt at a layout and returns nullopt when it misses a requirement. The order
// matters: bodies first, then markets, then shipyards, which are chosen among the markets, then
// the remote asteroid, which must be measured against them. `seed` is only recorded; the
// randomness comes from `rng`.
std::optional<Universe> TryGenerate(uint64_t seed, Rng& rng) {
  static const char kLetters[] = "ABCDEFGHJKLMNPQRSTUVWXYZ";
  Builder b{rng, {}, {}, 'A'};
  std::string sector = "X1";
  std::string local =
      fmt::format("{}{}{}", kLetters[rng.Int(0, 23)], kLetters[rng.Int(0, 23)], rng.Int(1, 99));
  b.System = sector + "-" + local;

  static const std::vector<std::string> kPlanetTraits = {"TEMPERATE", "BARREN", "FROZEN",
                                                         "VOLCANIC",  "OCEAN",  "ROCKY"};
  static const std::vector<std::string> kMoonTraits = {"BARREN", "FROZEN", "ROCKY"};
  static const std::vector<std::string> kDeposits = {"COMMON_METAL_DEPOSITS", "MINERAL_DEPOSITS",
                                                     "PRECIOUS_METAL_DEPOSITS", "ICE_CRYSTALS"};

  struct Group {
    std::string Letter;
    // An index into the Builder's Waypoints, valid until they are sorted at the end. NextNumber is
    // the next free number in the group, so bodies added later do not repeat a symbol.
    size_t Parent;
    int NextNumber;
  };
  std::vector<Group> planet_groups;

  // Home: a planet with a station and a moon, close to the star.
  std::string home = b.NewGroup();
  // A span of kTau on either side of the angle allows every direction.
  auto [hx, hy] = b.Spot(30, 70, rng.Real(0, kTau), kTau);
  b.Add(home, 1, "PLANET", hx, hy).Traits = {rng.Pick(kPlanetTraits)};
  size_t hq = b.Waypoints.size() - 1;
  b.AddOrbital(hq, home, 2, "ORBITAL_STATION");
  b.AddOrbital(hq, home, 3, "MOON").Traits = {rng.Pick(kMoonTraits)};
  planet_groups.push_back(Group{home, hq, 4});

  // An engineered asteroid a short hop from home.
  {
    double a = rng.Real(0, kTau);
    double r = rng.Real(12, 25);
    // Placed relative to home without Spot, so the gap of 14 does not apply and it can be as close
    // as about 12.
    b.Add(b.NewGroup(), 1, "ENGINEERED_ASTEROID",
          hx + static_cast<int>(std::lround(r * std::cos(a))),
          hy + static_cast<int>(std::lround(r * std::sin(a))))
        .Traits = {"COMMON_METAL_DEPOSITS", "MINERAL_DEPOSITS"};
  }

  int planets = rng.Int(3, 4);
  for (int i = 0; i < planets; ++i) {
    std::string g = b.NewGroup();
    auto [x, y] = b.Spot(60, 150, rng.Real(0, kTau), kTau);
    b.Add(g, 1, "PLANET", x, y).Traits = {rng.Pick(kPlanetTraits)};
    size_t parent = b.Waypoints.size() - 1;
    int orbitals = rng.Int(0, 2);
    int n = 2;
    for (int k = 0; k < orbitals; ++k, ++n) {
      bool station = rng.Chance(0.5);
      Waypoint& w = b.AddOrbital(parent, g, n, station ? "ORBITAL_STATION" : "MOON");
      if (!station) w.Traits = {rng.Pick(kMoonTraits)};
    }
    planet_groups.push_back(Group{g, parent, n});
  }

  std::string giant = b.NewGroup();
  {
    auto [x, y] = b.Spot(100, 160, rng.Real(0, kTau), kTau);
    b.Add(giant, 1, "GAS_GIANT", x, y).Traits = {"VIBRANT_AURORAS", "STRONG_MAGNETOSPHERE"};
    size_t parent = b.Waypoints.size() - 1;
    int orbitals = rng.Int(1, 2);
    for (int k = 0; k < orbitals; ++k) {
      b.AddOrbital(parent, giant, k + 2, k == 0 ? "ORBITAL_STATION" : "MOON");
    }
    planet_groups.push_back(Group{giant, parent, orbitals + 2});
  }

  std::string fuel_group = b.NewGroup();
  {
    auto [x, y] = b.Spot(70, 150, rng.Real(0, kTau), kTau);
    b.Add(fuel_group, 1, "FUEL_STATION", x, y);
  }
  const std::string fuel_station = b.Waypoints.back().Symbol;

  {
    std::string field = b.NewGroup();
    double center = rng.Real(0, kTau);
    int count = rng.Int(6, 10);
    for (int i = 0; i < count; ++i) {
      // All asteroids share one centre angle and stray at most 0.7 radians to either side, which
      // gathers them in a wedge of about 80 degrees.
      auto [x, y] = b.Spot(90, 200, center, 0.7);
      Waypoint& w = b.Add(field, i + 1, "ASTEROID", x, y);
      w.Traits = {rng.Pick(kDeposits)};
      // The second draw may repeat the first deposit, and AddTrait then drops it. With four
      // deposits, 0.3 * 3/4 = 22.5% of the asteroids end up with two.
      if (rng.Chance(0.3)) AddTrait(w, rng.Pick(kDeposits));
      if (rng.Chance(0.15)) AddTrait(w, "STRIPPED");
    }
  }

  {
    auto [x, y] = b.Spot(170, 220, rng.Real(0, kTau), kTau);
    b.Add(b.NewGroup(), 1, "JUMP_GATE", x, y);
  }

  // The limit of 160 also leaves room for the remote asteroid. A corner of the map is about 346
  // from the centre, so at least 186 from any such market, just beyond the 185 demanded below.
  auto market_candidate = [&](const Waypoint& w) {
    return (w.Type == "PLANET" || w.Type == "MOON" || w.Type == "ORBITAL_STATION") &&
           std::hypot(w.X, w.Y) <= 160;
  };
  const int market_count = rng.Int(10, 14);
  auto count_candidates = [&] {
    return std::count_if(b.Waypoints.begin(), b.Waypoints.end(), market_candidate);
  };
  // Enough places for the markets, and enough waypoints overall: add moons and
  // stations around the planets.
  for (size_t turn = 0; count_candidates() + 1 < market_count || b.Waypoints.size() < 26; ++turn) {
    if (turn > 200) return std::nullopt;
    Group& g = planet_groups[turn % planet_groups.size()];
    // A planet too far out is passed over, since bodies around it would not count as candidates
    // either. A gas giant is never a candidate itself, but its moons and stations can be, so it is
    // let through.
    if (!market_candidate(b.Waypoints[g.Parent]) && b.Waypoints[g.Parent].Type != "GAS_GIANT") {
      continue;
    }
    bool station = rng.Chance(0.5);
    Waypoint& w =
        b.AddOrbital(g.Parent, g.Letter, g.NextNumber++, station ? "ORBITAL_STATION" : "MOON");
    if (!station) w.Traits = {rng.Pick(kMoonTraits)};
  }

  // Marketplaces: home planet and station and the fuel station, then a random pick.
  std::vector<std::string> markets = {b.Waypoints[hq].Symbol, b.Waypoints[hq + 1].Symbol,
                                      fuel_station};
  std::vector<std::string> others;
  for (const Waypoint& w : b.Waypoints) {
    if (market_candidate(w) &&
        std::find(markets.begin(), markets.end(), w.Symbol) == markets.end()) {
      others.push_back(w.Symbol);
    }
  }
  rng.Shuffle(others);
  for (const std::string& s : others) {
    if (static_cast<int>(markets.size()) >= market_count) break;
    markets.push_back(s);
  }
  if (static_cast<int>(markets.size()) < market_count) return std::nullopt;

  for (const std::string& s : markets) {
    Waypoint& w = b.Waypoints[b.IndexOf(s)];
    // Goes to the front of the list, which the shipyard step relies on when it inserts right after
    // it.
    w.Traits.insert(w.Traits.begin(), "MARKETPLACE");
  }
  b.Waypoints[b.IndexOf(fuel_station)].Traits.push_back("FUEL_STATION");

  // Shipyards: the home station and one or two more.
  std::vector<std::string> yard_choices;
  for (const std::string& s : markets) {
    if (s != fuel_station && s != markets[1]) yard_choices.push_back(s);
  }
  rng.Shuffle(yard_choices);
  std::vector<std::string> yards = {markets[1]};
  // Indexing is in range because at least 10 markets, less the home station and the fuel station,
  // leave 8 or more choices for at most 2 yards.
  for (int i = 0, extra = rng.Int(1, 2); i < extra; ++i)
    yards.push_back(yard_choices[static_cast<size_t>(i)]);
  for (const std::string& s : yards) {
    Waypoint& w = b.Waypoints[b.IndexOf(s)];
    w.Traits.insert(w.Traits.begin() + 1, "SHIPYARD");
  }
  for (Waypoint& w : b.Waypoints) {
    // Gives a second trait to market stations that have nothing but MARKETPLACE; the home station
    // already has SHIPYARD and is passed over.
    if (w.HasTrait("MARKETPLACE") && w.Type == "ORBITAL_STATION" && w.Traits.size() == 1) {
      w.Traits.push_back("OUTPOST");
    }
  }

  // One asteroid out of reach of every market: far enough that a ship must plan its
  // fuel for the trip there and back.
  std::vector<std::pair<int, int>> far_spots;
  // Tests a grid with a step of 5 that includes the edges. A point qualifies if it is at least 15
  // from every body and more than 185 from every market, and one is then drawn at random.
  for (int x = -kMaxCoordinate; x <= kMaxCoordinate; x += 5) {
    for (int y = -kMaxCoordinate; y <= kMaxCoordinate; y += 5) {
      bool ok = true;
      for (const Waypoint& w : b.Waypoints) {
        double d = std::hypot(w.X - x, w.Y - y);
        if (d < 15 || (w.HasTrait("MARKETPLACE") && d <= 185)) {
          ok = false;
          break;
        }
      }
      if (ok) far_spots.emplace_back(x, y);
    }
  }
  if (far_spots.empty()) return std::nullopt;
  {
    auto [x, y] = rng.Pick(far_spots);
    Waypoint& w = b.Add(b.NewGroup(), 1, "ASTEROID", x, y);
    w.Traits = {"PRECIOUS_METAL_DEPOSITS", "COMMON_METAL_DEPOSITS"};
  }
  // The loop above leaves at least 26 waypoints and one was just added, so in practice only the
  // upper limit can reject a layout here.
  if (b.Waypoints.size() < 25 || b.Waypoints.size() > 40) return std::nullopt;

  Universe u;
  u.Seed = seed;
  u.Sector = sector;
  u.System = b.System;
  static const std::vector<std::string> kStars = {"RED_STAR", "ORANGE_STAR", "BLUE_STAR",
                                                  "WHITE_DWARF", "YOUNG_STAR"};
  u.SystemType = rng.Pick(kStars);
  u.SystemX = rng.Int(-5000, 5000);
  u.SystemY = rng.Int(-5000, 5000);
  // Has to be read before the move and the sort, after which `hq` no longer names the home planet.
  u.Headquarters = b.Waypoints[hq].Symbol;
  u.Waypoints = std::move(b.Waypoints);
  // List by group letter, then by number within the group.
  std::sort(u.Waypoints.begin(), u.Waypoints.end(), [](const Waypoint& x, const Waypoint& y) {
    // Compares the number as an integer, so A2 comes before A10, which plain text order would
    // reverse. For a symbol ending in "-C12" the key is ("C", 12).
    auto key = [](const std::string& symbol) {
      std::string part = symbol.substr(symbol.rfind('-') + 1);
      size_t digits = part.find_first_of("0123456789");
      return std::make_pair(part.substr(0, digits), std::stoi(part.substr(digits)));
    };
    return key(x.Symbol) < key(y.Symbol);
  });
  // Drawn after everything on the map, so a change to the trading rules leaves the waypoints of a
  // seed as they were.
  u.Markets = LayOutMarkets(rng, markets, fuel_station);
  // The maps store positions, so they are filled only once both lists have their final order.
  // Reordering either list later would make its lookups wrong.
  for (size_t i = 0; i < u.Waypoints.size(); ++i) u.WaypointIndex[u.Waypoints[i].Symbol] = i;
  for (size_t i = 0; i < u.Markets.size(); ++i) u.MarketIndex[u.Markets[i].Waypoint] = i;
  return u;
}

}  // namespace

bool Waypoint::HasTrait(std::string_view trait) const {
  return std::find(Traits.begin(), Traits.end(), trait) != Traits.end();
}

// A marketplace counts because LayOutMarkets gives every market fuel.
bool Waypoint::SellsFuel() const {
  return HasTrait("MARKETPLACE") || HasTrait("FUEL_STATION") || HasTrait("FUELED");
}

std::string_view TradeTypeName(TradeType t) {
  switch (t) {
    case TradeType::kExport:
      return "EXPORT";
    case TradeType::kImport:
      return "IMPORT";
    case TradeType::kExchange:
      return "EXCHANGE";
  }
  return "EXCHANGE";
}

// The pointer leads into Waypoints, so it lasts only as long as that vector is neither changed nor
// destroyed. An unknown symbol gives nullptr.
const Waypoint* Universe::FindWaypoint(std::string_view symbol) const {
  auto it = WaypointIndex.find(std::string(symbol));
  return it == WaypointIndex.end() ? nullptr : &Waypoints[it->second];
}

// Returns a position in Markets, or nullopt for a waypoint without a market.
std::optional<size_t> Universe::MarketAt(std::string_view waypoint) const {
  auto it = MarketIndex.find(std::string(waypoint));
  if (it == MarketIndex.end()) return std::nullopt;
  return it->second;
}

// Attempt 0 uses the seed itself and each later one adds a fixed odd step, with harmless unsigned
// wraparound, so the same seed goes through the same attempts and ends at the same universe. There
// is no limit on attempts: rules in TryGenerate that no layout could meet would keep this from
// returning.
Universe GenerateUniverse(uint64_t seed) {
  for (uint64_t attempt = 0;; ++attempt) {
    Rng rng(seed + attempt * 0x632BE59BD9B4E019ULL);
    if (std::optional<Universe> u = TryGenerate(seed, rng)) return std::move(*u);
  }
}

// Built on the first call and kept for the rest of the run, so references to its entries stay
// valid.
const std::vector<GoodInfo>& GoodCatalog() {
  static const std::vector<GoodInfo> catalog = BuildCatalog();
  return catalog;
}

std::optional<int> GoodIndex(std::string_view symbol) {
  // Built once from the catalog, so the indices match the positions there.
  static const std::unordered_map<std::string, int> index = [] {
    std::unordered_map<std::string, int> m;
    for (size_t i = 0; i < GoodCatalog().size(); ++i)
      m[GoodCatalog()[i].Symbol] = static_cast<int>(i);
    return m;
  }();
  auto it = index.find(std::string(symbol));
  if (it == index.end()) return std::nullopt;
  return it->second;
}

// Never fails: a symbol without a row yields the shared UNKNOWN entry. Both results are static, so
// the reference outlives the call.
const Trait& TraitInfo(std::string_view symbol) {
  static const std::vector<Trait> traits = BuildTraits();
  for (const Trait& t : traits) {
    if (t.Symbol == symbol) return t;
  }
  static const Trait unknown{"UNKNOWN", "Unknown", "An unclassified feature."};
  return unknown;
}

// Straight-line distance on the map, 0 between a body and its orbitals.
double Distance(const Waypoint& a, const Waypoint& b) {
  return std::hypot(static_cast<double>(a.X - b.X), static_cast<double>(a.Y - b.Y));
}

}  // namespace sim
