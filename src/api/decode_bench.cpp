// Decoding one page of the ship listing: 20 ships with every member present, about
// 50 KB of JSON, as the fleet bootstrap and the periodic ship sync receive it.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "api/models.h"

namespace {

using Json = nlohmann::json;

// Builds one synthetic ship page as a string and times two ways of reading it. Small helpers
// assemble the JSON for parts and waypoints, Ship combines them, and ShipPage wraps the ships in
// the listing's envelope. Both benchmarks read the same text, so the gap between their times is
// roughly the cost of turning parsed JSON into records.
const std::string kText = "A component of this ship, as the shipwright describes it.";

// The JSON library makes an object of a brace list when each element is a pair starting with a
// string, and an array otherwise. The builders here rely on this rule.
Json Requirements() { return {{"power", 2}, {"crew", 4}, {"slots", 1}}; }

// The extra key and value carry the one member in which the parts differ, such as a fuel capacity
// of 400 for the frame or a speed of 30 for the engine.
Json Part(const std::string& symbol, const char* extra_key, int extra) {
  return {{"symbol", symbol},     {"name", symbol + " name"},
          {"description", kText}, {"condition", 0.97},
          {"integrity", 0.99},    {"quality", 5},
          {extra_key, extra},     {"requirements", Requirements()}};
}

Json RouteWaypoint(const std::string& symbol) {
  return {
      {"symbol", symbol}, {"type", "PLANET"}, {"systemSymbol", "X1-AB12"}, {"x", -41}, {"y", 17}};
}

Json Ship(int i) {
  const std::string symbol = "HALCYRA-" + std::to_string(i);
  Json frame = Part("FRAME_FRIGATE", "fuelCapacity", 400);
  frame["moduleSlots"] = 8;
  frame["mountingPoints"] = 5;
  Json modules = Json::array();
  for (int m = 0; m < 2; ++m) {
    modules.push_back({{"symbol", "MODULE_CARGO_HOLD_II"},
                       {"name", "Cargo hold"},
                       {"description", kText},
                       {"capacity", 40},
                       {"range", 500},
                       {"requirements", Requirements()}});
  }
  Json mounts = Json::array();
  for (int m = 0; m < 2; ++m) {
    mounts.push_back({{"symbol", "MOUNT_MINING_LASER_II"},
                      {"name", "Mining laser"},
                      {"description", kText},
                      {"strength", 10},
                      {"deposits", {"IRON_ORE", "COPPER_ORE", "ALUMINUM_ORE", "ICE_WATER"}},
                      {"requirements", Requirements()}});
  }
  // Three goods of 5 units make the 15 that the cargo object below states, so change the two
  // together.
  Json inventory = Json::array();
  for (const char* good : {"IRON_ORE", "COPPER_ORE", "FUEL"}) {
    inventory.push_back({{"symbol", good}, {"name", good}, {"description", kText}, {"units", 5}});
  }
  return {
      {"symbol", symbol},
      {"registration", {{"name", symbol}, {"factionSymbol", "COSMIC"}, {"role", "HAULER"}}},
      {"nav",
       {{"systemSymbol", "X1-AB12"},
        {"waypointSymbol", "X1-AB12-C3"},
        {"route",
         {{"destination", RouteWaypoint("X1-AB12-C3")},
          {"origin", RouteWaypoint("X1-AB12-A1")},
          {"departureTime", "2026-03-01T12:00:00.123Z"},
          {"arrival", "2026-03-01T12:01:05.456Z"}}},
        {"status", "IN_TRANSIT"},
        {"flightMode", "CRUISE"}}},
      {"crew",
       {{"current", 57},
        {"required", 57},
        {"capacity", 80},
        {"morale", 100},
        {"wages", 0},
        {"rotation", "STRICT"}}},
      {"frame", frame},
      {"reactor", Part("REACTOR_FISSION_I", "powerOutput", 31)},
      {"engine", Part("ENGINE_ION_DRIVE_II", "speed", 30)},
      {"modules", modules},
      {"mounts", mounts},
      {"cargo", {{"capacity", 160}, {"units", 15}, {"inventory", inventory}}},
      {"cooldown",
       {{"shipSymbol", symbol},
        {"totalSeconds", 70},
        {"remainingSeconds", 12},
        {"expiration", "2026-03-01T12:01:10.789Z"}}},
      {"fuel",
       {{"current", 310},
        {"capacity", 400},
        {"consumed", {{"amount", 90}, {"timestamp", "2026-03-01T12:00:00.123Z"}}}}},
  };
}

std::string ShipPage() {
  Json page = {{"data", Json::array()}, {"meta", {{"total", 20}, {"page", 1}, {"limit", 20}}}};
  // The count has to match the total and limit in the metadata above and the size check in the
  // decoding benchmark.
  for (int i = 1; i <= 20; ++i) page["data"].push_back(Ship(i));
  return page.dump();
}

void BM_DecodeShipPage(benchmark::State& state) {
  // Built ahead of the loop, so making the text is not timed.
  const std::string text = ShipPage();
  for (auto _ : state) {
    auto page = api::Decode<api::PageOf<api::Ship>>(text);
    // Without this check a decoder that gave up early would look like a fast one.
    if (!page || page->Data.size() != 20) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(page);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  // Total bytes over the whole run, from which the library derives throughput: 1000 iterations of
  // a 50,000-byte page count as 50 MB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeShipPage)->Unit(benchmark::kMicrosecond);

// The JSON parsing alone, for comparison: most of a decode is spent here.
void BM_ParseShipPageOnly(benchmark::State& state) {
  const std::string text = ShipPage();
  for (auto _ : state) {
    // Parsing throws on malformed text, so no result check is needed. The tree is destroyed inside
    // the timed loop, as the decoded page is in the other benchmark.
    auto j = Json::parse(text);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_ParseShipPageOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
