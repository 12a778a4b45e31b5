// Throughput of the write queue against the same insert done directly on the
// connection, and the time one market refresh (40 goods, 80 rows) takes through it.
// Run: build/<dir>/src/db/db_bench  (figures: items_per_second, and time per refresh).
// BENCH_SQL=<statement> runs one extra statement on the connection first, for trying
// other connection settings.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "db/database.h"
#include "db/migrate.h"
#include "db/queries.h"
#include "db/writer.h"

namespace db {
namespace {

constexpr const char* kInsert =
    "INSERT INTO trade_history ( ship_symbol, waypoint_symbol, trade_symbol, type, units, "
    "price_per_unit, total_price ) VALUES (?, ?, ?, ?, ?, ?, ?)";

// A migrated database in a fresh temporary directory, with a running writer.
struct Env {
  Env() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halcyra-bench-XXXXXX").string();
    Dir = ::mkdtemp(tmpl.data());
    DB = std::move(*OpenDB(Dir + "/bench.db", core::RealClock()));
    if (auto r = RunMigrations(*DB); !r) std::abort();
    if (const char* extra = std::getenv("BENCH_SQL")) (void)DB->ExecOnce({}, extra);
    Writer = std::make_unique<DBWriter>(*DB, core::RealClock());
    Loop = std::jthread([this] { Writer->Run(Root.get_token()); });
  }
  ~Env() {
    Root.request_stop();
    Loop.join();
    Writer.reset();
    (void)DB->Close();
    std::filesystem::remove_all(Dir);
  }
  std::string Dir;
  std::unique_ptr<Database> DB;
  std::stop_source Root;
  std::unique_ptr<DBWriter> Writer;
  std::jthread Loop;
};

Env* g_env = nullptr;

core::Result<void> InsertOne(std::stop_token stop, DBTX& db, int64_t n) {
  return db.Exec(std::move(stop), kInsert, {"S-1", "X1-A-A1", "ORE", "SELL", n, 5, 5 * n});
}

void BM_WriterExec(benchmark::State& state) {
  if (state.thread_index() == 0) g_env = new Env();
  int64_t n = 0;
  for (auto _ : state) {
    auto r = g_env->Writer->Exec(
        {}, [n](std::stop_token stop, Database& db) { return InsertOne(stop, db, n); });
    if (!r) state.SkipWithError(r.error().Message().c_str());
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    delete g_env;
    g_env = nullptr;
  }
}
BENCHMARK(BM_WriterExec)->Threads(8)->UseRealTime();

void BM_DirectInsert(benchmark::State& state) {
  Env env;
  int64_t n = 0;
  for (auto _ : state) {
    if (auto r = InsertOne({}, *env.DB, n++); !r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectInsert)->UseRealTime();

// One market refresh: every good's latest price and a history row, as one operation
// whose statements commit one by one (as the system writes today), or inside one
// transaction (for comparison).
void MarketRefresh(benchmark::State& state, bool one_transaction) {
  Env env;
  std::vector<UpsertMarketPriceParams> prices;
  std::vector<InsertPriceHistoryParams> history;
  core::TimePoint now =
      std::chrono::time_point_cast<core::Duration>(std::chrono::system_clock::now());
  for (int i = 0; i < 40; ++i) {
    std::string good = fmt::format("GOOD_{:02d}", i);
    prices.push_back({"X1-A-A1", good, i % 2 ? "EXPORT" : "IMPORT", 100 + i, 90 + i, "MODERATE",
                      "STRONG", 60, now});
    history.push_back({"X1-A-A1", good, 100 + i, 90 + i, "MODERATE", 60});
  }
  auto write_all = [&](std::stop_token stop, DBTX& db) -> core::Result<void> {
    Queries q(db);
    for (size_t i = 0; i < prices.size(); ++i) {
      if (auto w = q.UpsertMarketPrice(stop, prices[i]); !w) return w;
      if (auto w = q.InsertPriceHistory(stop, history[i]); !w) return w;
    }
    return core::Ok();
  };
  for (auto _ : state) {
    auto r = env.Writer->Exec({}, [&](std::stop_token stop, Database& db) -> core::Result<void> {
      if (!one_transaction) return write_all(stop, db);
      auto tx = db.Begin(stop);
      if (!tx) return core::Fail(tx.error());
      if (auto w = write_all(stop, **tx); !w) return w;
      return (*tx)->Commit();
    });
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * 80);
}

void BM_MarketRefresh40Goods(benchmark::State& state) { MarketRefresh(state, false); }
BENCHMARK(BM_MarketRefresh40Goods)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_MarketRefresh40GoodsOneTransaction(benchmark::State& state) { MarketRefresh(state, true); }
BENCHMARK(BM_MarketRefresh40GoodsOneTransaction)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace db

BENCHMARK_MAIN();
