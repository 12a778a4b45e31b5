#include "contract/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "contract/contract_runner.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/time_text.h"
#include "obs/testing/memory_output.h"
#include "ship/testing/fakes.h"
#include "strategy/router.h"

namespace contract {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The manual clock starts at this instant and every deadline built by Offer counts from it.
const core::TimePoint kStart = *core::ParseRFC3339("2026-03-01T00:00:00Z");
const std::string kDest = "X1-AA-D4";

// Builds an open offer with one delivery entry and nothing delivered. The deadline is an offset
// from kStart, not from the clock's present time, so an offer of 3h made when the clock stands at
// 1h10m has 1h50m left.
api::Contract Offer(std::string id, std::string good, int units, int64_t on_accepted,
                    int64_t on_fulfilled, core::Duration deadline_in = 7 * 24h) {
  api::Contract c;
  c.ID = std::move(id);
  c.Type = "PROCUREMENT";
  c.Terms.Deadline = kStart + deadline_in;
  c.Terms.Payment = {.OnAccepted = on_accepted, .OnFulfilled = on_fulfilled};
  c.Terms.Deliver = std::vector<api::ContractDeliverGood>{
      {.TradeSymbol = std::move(good), .DestinationSymbol = kDest, .UnitsRequired = units}};
  return c;
}

// A bare response with a status code. It carries no payload; the callers add JSON200 themselves
// when the call is to count as a success.
api::HTTPResponsePtr Status(int code) {
  return std::make_shared<api::HTTPResponse>(api::HTTPResponse{.StatusCode = code});
}

// The game's contract list, with the calls the manager made on it.
class FakeContractAPI final : public ContractAPI {
 public:
  void Set(std::vector<api::Contract> contracts) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    contracts_ = std::move(contracts);
  }
  // Changes the listed contract `id` in place.
  void Edit(const std::string& id, const std::function<void(api::Contract&)>& edit) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    for (auto& c : contracts_) {
      if (c.ID == id) edit(c);
    }
  }
  // The next request for `page` of the listing fails in transport (true) or is refused
  // by the game (false).
  void FailNextFetch(bool transport, int page = 1) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    fetch_failure_ = std::make_pair(page, transport);
  }
  // The next acceptance fails in transport (true) or is refused by the game (false).
  void FailNextAccept(bool transport) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    accept_failure_ = transport;
  }
  std::vector<std::string> Accepted() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return accepted_;
  }
  std::vector<std::string> Fulfilled() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return fulfilled_;
  }

  core::Result<api::GetContractsResponse> GetContractsWithResponse(
      std::stop_token, const api::GetContractsParams& params) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    limits_.push_back(params.Limit.value_or(-1));
    const int page = params.Page.value_or(1);
    pages_.push_back(page);
    if (fetch_failure_ && fetch_failure_->first == page) {
      const bool transport = std::exchange(fetch_failure_, std::nullopt)->second;
      if (transport) return core::Fail("connection refused");
      return api::GetContractsResponse{.Body = R"({"error":{"code":5000}})",
                                       .HTTPResponse = Status(500)};
    }
    // Pages as the game cuts them: `limit` contracts each (10 unless asked), in the
    // order listed, with the total.
    const size_t limit = params.Limit.value_or(10);
    const size_t from = std::min(contracts_.size(), (page - 1) * limit);
    const size_t to = std::min(contracts_.size(), from + limit);
    api::PageOf<api::Contract> answer{
        .Data = {contracts_.begin() + from, contracts_.begin() + to},
        .Meta = {.Total = int(contracts_.size()), .Page = page, .Limit = int(limit)}};
    return api::GetContractsResponse{.HTTPResponse = Status(200), .JSON200 = std::move(answer)};
  }
  std::vector<int> Pages() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return pages_;
  }
  core::Result<api::AcceptContractResponse> AcceptContractWithResponse(
      std::stop_token, const std::string& id) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (auto failure = std::exchange(accept_failure_, std::nullopt)) {
      if (*failure) return core::Fail("connection reset");
      return api::AcceptContractResponse{.Body = R"({"error":{"code":4503}})",
                                         .HTTPResponse = Status(400)};
    }
    accepted_.push_back(id);
    api::AgentContractData data;
    data.Agent.Credits = 123456;
    for (auto& c : contracts_) {
      if (c.ID == id) {
        c.Accepted = true;
        data.Contract = c;
      }
    }
    return api::AcceptContractResponse{.HTTPResponse = Status(200),
                                       .JSON200 = api::DataOf<api::AgentContractData>{data}};
  }
  core::Result<api::DeliverContractResponse> DeliverContractWithResponse(
      std::stop_token, const std::string&, const std::string&, const std::string&, int) override {
    return core::Fail("the manager never delivers");
  }
  core::Result<api::FulfillContractResponse> FulfillContractWithResponse(
      std::stop_token, const std::string& id) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    fulfilled_.push_back(id);
    api::AgentContractData data;
    for (auto& c : contracts_) {
      if (c.ID == id) {
        c.Fulfilled = true;
        data.Contract = c;
      }
    }
    return api::FulfillContractResponse{.HTTPResponse = Status(200),
                                        .JSON200 = api::DataOf<api::AgentContractData>{data}};
  }
  std::vector<int> Limits() const EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return limits_;
  }

 private:
  mutable core::Mutex mu_;
  std::vector<api::Contract> contracts_ GUARDED_BY(mu_);
  std::optional<std::pair<int, bool>> fetch_failure_ GUARDED_BY(mu_);
  std::optional<bool> accept_failure_ GUARDED_BY(mu_);
  std::vector<std::string> accepted_ GUARDED_BY(mu_);
  std::vector<std::string> fulfilled_ GUARDED_BY(mu_);
  std::vector<int> limits_ GUARDED_BY(mu_);
  std::vector<int> pages_ GUARDED_BY(mu_);
};

// Holds one best buy price per good. Setting a good again overwrites its price, and a good that
// was never set gives an error, which is how tests produce missing market data.
class FakePricer final : public market::MarketPricer {
 public:
  void Set(const std::string& good, const std::string& waypoint, int price) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    prices_[good] = {
        .WaypointSymbol = waypoint, .TradeSymbol = good, .Type = "EXPORT", .PurchasePrice = price};
  }
  core::Result<market::MarketPrice> GetBestBuyPrice(std::stop_token,
                                                    const std::string& good) override
      EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    auto it = prices_.find(good);
    if (it == prices_.end()) return core::Fail(core::Errorf("no export prices found for {}", good));
    return it->second;
  }

 private:
  core::Mutex mu_;
  std::map<std::string, market::MarketPrice> prices_ GUARDED_BY(mu_);
};

// Keeps the groups in the order they were added and hands out copies, so a sell waypoint changes
// here only through SetSellWaypoint, which ignores an unknown id.
class FakeGroups final : public GroupLister {
 public:
  void Add(taskgroup::ExtractionGroup g) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    groups_.push_back(std::move(g));
  }
  std::vector<taskgroup::ExtractionGroup> ListGroups() override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return groups_;
  }
  void SetSellWaypoint(const std::string& id, const std::string& wp) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    for (auto& g : groups_) {
      if (g.ID == id) g.SellWaypoint = wp;
    }
  }
  std::string SellWaypoint(const std::string& id) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    for (auto& g : groups_) {
      if (g.ID == id) return g.SellWaypoint;
    }
    // Sets an unknown group apart from a known one whose sell waypoint is empty, as that of
    // kNoHauler is.
    return "?";
  }

 private:
  core::Mutex mu_;
  std::vector<taskgroup::ExtractionGroup> groups_ GUARDED_BY(mu_);
};

class FakeShip final : public ShipAccessor {
 public:
  explicit FakeShip(std::string id) : id_(std::move(id)) {}
  bool HasOverrideAction() const override { return waiting_; }
  void SetOverrideAction(ship::Action) override { waiting_ = true; }
  std::string ShipID() const override { return id_; }
  std::string WaypointSymbol() const override { return "X1-AA-A1"; }
  ShipLoad Load() const override { return {cargo_, capacity_, 400}; }
  void Clear() { waiting_ = false; }
  void SetCargo(int units, int capacity = 40) {
    cargo_ = units;
    capacity_ = capacity;
  }

 private:
  const std::string id_;
  std::atomic<bool> waiting_{false};
  std::atomic<int> cargo_{0};
  std::atomic<int> capacity_{40};
};

// The traders: which are on a trip, and what a hull earns per hour (the same for all).
class FakeTrading final : public TradingView {
 public:
  void SetOnTrip(const std::string& ship, bool on) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (on) {
      on_trip_.insert(ship);
    } else {
      on_trip_.erase(ship);
    }
  }
  void SetPerHour(double per_hour) { per_hour_ = per_hour; }
  bool OnTrip(const std::string& ship) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return on_trip_.count(ship) > 0;
  }
  double PerHour(int cargo, int) override {
    last_cargo_ = cargo;
    return per_hour_;
  }
  int LastCargo() const { return last_cargo_; }

 private:
  core::Mutex mu_;
  std::set<std::string> on_trip_ GUARDED_BY(mu_);
  std::atomic<double> per_hour_{0};
  std::atomic<int> last_cargo_{0};
};

// Every cruise the same leg, unless the way is unknown; legs to where the ship is take
// nothing.
class FakeFlights final : public RunFlights {
 public:
  void Set(double seconds, int fuel, double fuel_price) EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    leg_ = Leg{seconds, fuel};
    fuel_price_ = fuel_price;
  }
  void SetUnknown() EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    leg_.reset();
  }
  std::optional<Leg> Cruise(const std::string&, const std::string& from,
                            const std::string& to) override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    if (from == to) return Leg{};
    return leg_;
  }
  double FuelPrice() override EXCLUDES(mu_) {
    core::MutexLock lock(mu_);
    return fuel_price_;
  }

 private:
  core::Mutex mu_;
  std::optional<Leg> leg_ GUARDED_BY(mu_) = Leg{};
  double fuel_price_ GUARDED_BY(mu_) = 0;
};

// This and the next two helpers take a contract by value and return the changed copy, so they can
// be nested around Offer.
api::Contract Typed(api::Contract c, std::string type) {
  c.Type = std::move(type);
  return c;
}
api::Contract Delivered(api::Contract c, int units) {
  c.Terms.Deliver->front().UnitsFulfilled = units;
  // Needs a delivery entry to be present; Offer puts in exactly one.
  return c;
}
api::Contract AcceptedOffer(api::Contract c, bool fulfilled) {
  c.Accepted = true;
  c.Fulfilled = fulfilled;
  return c;
}

// A manager over fakes, on a manual clock; each Tick runs exactly one of its ticks.
class ContractManagerTest : public ::testing::Test {
 protected:
  // Tests also call this halfway through to stop the manager. After the join the thread is no
  // longer joinable, so the framework's own call at the end skips that part. The join has to come
  // before manager_ is reset, because the thread runs inside that object.
  void TearDown() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    // The manager's log is printed only for a failed test, where it shows what each tick decided.
    if (HasFailure()) {
      for (const auto& l : out_->Lines()) std::cerr << l;
    }
  }

  // Puts the ship in the table and gives it its role in the router. ships_ has no lock, so this
  // belongs before the start or between ticks, while the manager sleeps.
  std::shared_ptr<FakeShip> AddShip(const std::string& id, const strategy::ShipRole& role) {
    auto s = std::make_shared<FakeShip>(id);
    ships_[id] = s;
    router_.AssignRole(id, role);
    return s;
  }

  void Start(RoleAssigner* roles) {
    manager_ = std::make_unique<ContractManager>(ManagerDeps{
        .API = api_,
        .Markets = pricer_,
        .Groups = groups_,
        .Roles = roles,
        .Credits = [this] { return credits_.load(); },
        .Ships =
            [this] {
              ShipTable t;
              for (auto& [id, s] : ships_) t[id] = s;
              return t;
            },
        .Trading = trading_,
        .Flights = flights_,
        .Clock = clock_,
        .Log = obs::MemoryLogger(out_),
    });
    thread_ = std::jthread([this](std::stop_token stop) { manager_->Run(stop); });
  }

  // Runs one tick: the first at start, each later one five minutes on.
  void Tick() {
    // A null manager_ means a first start or a restart. After TearDown without the reset, this
    // would merely move the clock on with no thread left to run a tick.
    if (!manager_) {
      Start(&roles_);
    } else {
      clock_.Advance(ContractManager::kTickInterval);
    }
    // The manager sleeps on the clock only between ticks, so once it is asleep the tick's calls
    // and log records are complete and can be checked.
    clock_.WaitForSleepers(1);
  }

  // The records logged with this message, as decoded JSON.
  std::vector<json> Logged(const std::string& msg) const {
    // Matches the whole message, not a part of it. The result covers all records since out_ was
    // created, those of earlier managers included.
    std::vector<json> found;
    for (const auto& line : out_->Lines()) {
      json j = json::parse(line);
      if (j["msg"] == msg) found.push_back(j);
    }
    return found;
  }

  // Walks the ship's contract runner, through the router, to its fulfilment: the
  // buy notices report `bought` units of the contract's good. Returns the units
  // delivered.
  int RunContract(const std::string& ship, const std::string& good, int bought) {
    // The ship must have just been staffed and not yet moved, so its first action is the flight to
    // the buy market. Without that flight the remaining steps mean nothing, hence the early return
    // of -1.
    auto go = router_.NextAction(ship);
    if (!go || go->Type != ship::ActionType::kNavigate) {
      ADD_FAILURE() << "no flight to the buy market";
      return -1;
    }
    router_.Notify(notice::ShipMoved{ship, go->Destination, 100, 100});
    auto buy = router_.NextAction(ship);
    EXPECT_TRUE(buy && buy->Type == ship::ActionType::kBuy);
    // `bought` may be less than the units owed, which makes a short run. The steps after it are
    // the same: with 20 bought of 30 owed the runner still delivers the 20 and then asks for
    // fulfilment.
    router_.Notify(notice::BuyDone{ship, good, bought, 10 * bought});
    router_.Notify(notice::ShipMoved{ship, kDest, 100, 100});
    auto deliver = router_.NextAction(ship);
    EXPECT_TRUE(deliver && deliver->Type == ship::ActionType::kDeliverContract);
    auto fulfil = router_.NextAction(ship);
    EXPECT_TRUE(fulfil && fulfil->Type == ship::ActionType::kFulfillContract);
    // This thread drives the router itself, so the completion callback has run by the time the
    // call returns and the ship's old role can be checked straight away.
    router_.NextAction(ship);  // the runner comes back once the fulfilment is done
    return deliver ? deliver->Units : -1;
  }

  std::shared_ptr<obs::MemoryOutput> out_ = std::make_shared<obs::MemoryOutput>();
  core::ManualClock clock_{kStart};
  FakeContractAPI api_;
  FakePricer pricer_;
  FakeGroups groups_;
  FakeTrading trading_;
  FakeFlights flights_;
  strategy::StrategyRouter router_;
  RouterRoleAssigner roles_{router_};
  std::atomic<int64_t> credits_{100000};
  std::map<std::string, std::shared_ptr<FakeShip>> ships_;
  std::unique_ptr<ContractManager> manager_;
  std::jthread thread_;
};

// Of two worthwhile offers the more profitable one is accepted, whichever the game
// lists first, and no other in the same tick.
TEST_F(ContractManagerTest, AcceptsOnlyTheMostProfitableOffer) {
  AddShip("T-1", strategy::kRoleTrader);
  pricer_.Set("ELECTRONICS", "X1-AA-E1", 500);
  pricer_.Set("MACHINERY", "X1-AA-M1", 1000);
  // 10 000 - 10 x 500 = 5 000; 22 000 - 10 x 1 000 = 12 000.
  api::Contract small = Offer("small", "ELECTRONICS", 10, 1000, 9000);
  api::Contract large = Offer("large", "MACHINERY", 10, 2000, 20000);
  api_.Set({small, large});
  Tick();
  EXPECT_EQ(api_.Accepted(), std::vector<std::string>{"large"});
  auto accepted = Logged("contract accepted");
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["contract_id"], "large");
  EXPECT_EQ(accepted[0]["profit"], 12000);
  EXPECT_EQ(accepted[0]["reward"], 22000);
  EXPECT_EQ(accepted[0]["units_required"], 10);
  EXPECT_EQ(accepted[0]["destination"], kDest);
  EXPECT_EQ(accepted[0]["credits"], 123456);
  EXPECT_EQ(accepted[0]["component"], "contract_manager");
  EXPECT_EQ(api_.Limits(), std::vector<int>{20});
  EXPECT_EQ(Logged("contract found").size(), 2u);

  // The other order of listing; and the active contract blocks further acceptance.
  ContractManagerTest::TearDown();
  manager_.reset();
  router_.AssignRole("T-1", strategy::kRoleTrader);
  api_.Set({large, small});
  Tick();
  Tick();
  EXPECT_EQ(api_.Accepted(), (std::vector<std::string>{"large", "large"}));
  EXPECT_EQ(Logged("active contract exists, skipping acceptance").size(), 1u);
}

// A listing longer than a page is read to its end, in the game's page size: with 25
// contracts, a new offer on the second page is taken up, and the active contract's
// fulfilment listed there ends it.
TEST_F(ContractManagerTest, ReadsEveryPageOfContracts) {
  AddShip("T-1", strategy::kRoleTrader);
  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  std::vector<api::Contract> listed;
  for (int i = 0; i < 24; ++i) {
    listed.push_back(AcceptedOffer(Offer("old-" + std::to_string(i), "FABRICS", 10, 1000, 9000),
                                   /*fulfilled=*/true));
  }
  listed.push_back(Offer("new", "FABRICS", 10, 1000, 9000));
  api_.Set(listed);
  Tick();
  EXPECT_EQ(api_.Pages(), (std::vector<int>{1, 2}));
  EXPECT_EQ(api_.Limits(), (std::vector<int>{20, 20}));
  EXPECT_EQ(Logged("contract found").size(), 25u);
  EXPECT_EQ(api_.Accepted(), std::vector<std::string>{"new"});

  // A later page that fails fails the whole listing: nothing is decided on half of it.
  api_.FailNextFetch(true, 2);
  api_.Edit("new", [](api::Contract& c) { c.Fulfilled = true; });
  Tick();
  auto failed = Logged("failed to fetch contracts");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["error"], "get contracts page 2: connection refused");
  EXPECT_TRUE(Logged("contract: fulfilled").empty());

  Tick();
  auto fulfilled = Logged("contract: fulfilled");
  ASSERT_EQ(fulfilled.size(), 1u);
  EXPECT_EQ(fulfilled[0]["contract_id"], "new");
}

// What the manager sees besides the offer: the credits, the trading rate, each cruise
// leg (nothing: the way is unknown) with the fuel price, and the one trader's hold.
struct World {
  int64_t Credits = 100000;
  double PerHour = 0;
  std::optional<Leg> Cruise = Leg{};
  double FuelPrice = 0;
  int Hold = 40;
  bool ShipFree = true;
};

struct CandidateCase {
  std::string Name;
  api::Contract Offer;
  std::optional<int> Price;  // of the offer's good, when the store has one
  std::optional<taskgroup::ExtractionGroup> Group;
  std::optional<int64_t> Profit;  // accepted with this profit; nullopt: not accepted
  std::string SkipMsg;            // logged when skipped, if anything
  World Seen = {};
};

class CandidateTest : public ContractManagerTest,
                      public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(CandidateTest, DecidesWhetherToAccept) {
  const CandidateCase& c = GetParam();
  const std::string& good = c.Offer.Terms.Deliver->front().TradeSymbol;
  if (c.Price) pricer_.Set(good, "X1-AA-S1", *c.Price);
  if (c.Group) groups_.Add(*c.Group);
  credits_ = c.Seen.Credits;
  trading_.SetPerHour(c.Seen.PerHour);
  if (c.Seen.Cruise) {
    flights_.Set(c.Seen.Cruise->Seconds, c.Seen.Cruise->Fuel, c.Seen.FuelPrice);
  } else {
    flights_.SetUnknown();
  }
  if (c.Seen.ShipFree) AddShip("T-1", strategy::kRoleTrader)->SetCargo(0, c.Seen.Hold);
  api_.Set({c.Offer});
  Tick();
  if (c.Profit) {
    EXPECT_EQ(api_.Accepted(), std::vector<std::string>{c.Offer.ID});
    auto accepted = Logged("contract accepted");
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0]["profit"], *c.Profit);
  } else {
    EXPECT_TRUE(api_.Accepted().empty());
  }
  if (!c.SkipMsg.empty()) {
    auto skipped = Logged(c.SkipMsg);
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0]["trade_symbol"], good);
  }
}

// Its sell waypoint differs from kDest, so both a redirection and its undoing are visible.
const taskgroup::ExtractionGroup kWithHauler{.ID = "g-1",
                                             .Type = "MINING",
                                             .LocationSymbol = "X1-AA-R1",
                                             .ExtractorShipID = "M-1",
                                             .HaulerShipID = "H-1",
                                             .SellWaypoint = "X1-AA-S9"};
// Leaves HaulerShipID and SellWaypoint empty: a mining group that cannot bring ore to a contract.
const taskgroup::ExtractionGroup kNoHauler{
    .ID = "g-2", .Type = "MINING", .LocationSymbol = "X1-AA-R2", .ExtractorShipID = "M-2"};

INSTANTIATE_TEST_SUITE_P(
    Offers, CandidateTest,
    ::testing::Values(
        // 1 000 + 4 000 against 100 units at 60.
        CandidateCase{"Losing", Offer("c", "FABRICS", 100, 1000, 4000), 60, {}, {}, ""},
        CandidateCase{"Paying", Offer("c", "FABRICS", 100, 1000, 6000), 60, {}, 1000, ""},
        // Only the units still owed are bought: 40 x 60.
        CandidateCase{"PartDelivered",
                      Delivered(Offer("c", "FABRICS", 100, 1000, 4000), 60),
                      60,
                      {},
                      2600,
                      ""},
        CandidateCase{"NoMarketData",
                      Offer("c", "FABRICS", 10, 1000, 4000),
                      {},
                      {},
                      {},
                      "no market data for contract good, skipping"},
        CandidateCase{"MiningGoodNoHauler",
                      Offer("c", "IRON_ORE", 30, 1000, 4000),
                      1,
                      kNoHauler,
                      {},
                      "mining good contract skipped: no extraction group with hauler"},
        CandidateCase{"MiningGoodNoGroup",
                      Offer("c", "AMMONIA_ICE", 30, 1000, 4000),
                      {},
                      {},
                      {},
                      "mining good contract skipped: no extraction group with hauler"},
        // Whatever the ore costs: the group mines it, and no trader is needed.
        CandidateCase{"MiningGoodWithHauler", Offer("c", "IRON_ORE", 30, 1000, 4000), 1000,
                      kWithHauler, 5000, "", World{.ShipFree = false}},
        // 100 units at 60 against the credits.
        CandidateCase{"CreditsShort",
                      Offer("c", "FABRICS", 100, 1000, 6000),
                      60,
                      {},
                      {},
                      "contract skipped: credits cannot pay for the goods",
                      World{.Credits = 5999}},
        CandidateCase{"CreditsJustEnough",
                      Offer("c", "FABRICS", 100, 1000, 6000),
                      60,
                      {},
                      1000,
                      "",
                      World{.Credits = 6000}},
        CandidateCase{"NoShipFree",
                      Offer("c", "FABRICS", 100, 1000, 6000),
                      60,
                      {},
                      {},
                      "contract skipped: no ship free to work it",
                      World{.ShipFree = false}},
        CandidateCase{"NoKnownWay",
                      Offer("c", "FABRICS", 100, 1000, 6000),
                      60,
                      {},
                      {},
                      "contract skipped: no known way for the run",
                      World{.Cruise = std::nullopt}},
        // One load: to the buy market and on to the destination, half an hour each, an
        // hour in all; trading would earn 999 or 1 001 in that hour against 1 000.
        CandidateCase{"TradingPaysLess",
                      Offer("c", "FABRICS", 100, 1000, 6000),
                      60,
                      {},
                      1,
                      "",
                      World{.PerHour = 999, .Cruise = Leg{1800, 0}, .Hold = 100}},
        CandidateCase{"TradingPaysMore",
                      Offer("c", "FABRICS", 100, 1000, 6000),
                      60,
                      {},
                      {},
                      "contract skipped: not worth the ship's time",
                      World{.PerHour = 1001, .Cruise = Leg{1800, 0}, .Hold = 100}},
        // The same hour's run against a deadline an hour away.
        CandidateCase{"MissesTheDeadline",
                      Offer("c", "FABRICS", 100, 1000, 6000, 1h),
                      60,
                      {},
                      {},
                      "contract skipped: the run would miss the deadline",
                      World{.Cruise = Leg{1800, 0}, .Hold = 100}},
        CandidateCase{"FitsBeforeTheDeadline",
                      Offer("c", "FABRICS", 100, 1000, 6000, 61min),
                      60,
                      {},
                      1000,
                      "",
                      World{.Cruise = Leg{1800, 0}, .Hold = 100}},
        // The same two legs burn 100 fuel each at 2 a unit.
        CandidateCase{"FuelCounted",
                      Offer("c", "FABRICS", 100, 1000, 6000),
                      60,
                      {},
                      600,
                      "",
                      World{.Cruise = Leg{1800, 100}, .FuelPrice = 2, .Hold = 100}},
        // Three loads in a 40-unit hold: out, three times there, twice back and a tick's
        // wait: 600 + 1 800 + 2 x (600 + 300) = 4 200 s at 360 an hour is 420 forgone;
        // fuel 10 + 30 + 20 at 1.
        CandidateCase{"SeveralLoads",
                      Offer("c", "FABRICS", 100, 1000, 6000),
                      60,
                      {},
                      520,
                      "",
                      World{.PerHour = 360, .Cruise = Leg{600, 10}, .FuelPrice = 1}},
        CandidateCase{"NotProcurement",
                      Typed(Offer("c", "FABRICS", 10, 9000, 9000), "TRANSPORT"),
                      1,
                      {},
                      {},
                      ""},
        CandidateCase{
            "NothingLeft", Delivered(Offer("c", "FABRICS", 10, 9000, 9000), 10), 1, {}, {}, ""},
        CandidateCase{"AlreadyFulfilled",
                      AcceptedOffer(Offer("c", "FABRICS", 10, 9000, 9000), true),
                      1,
                      {},
                      {},
                      ""}),
    [](const ::testing::TestParamInfo<CandidateCase>& p) { return p.param.Name; });

// After a restart the accepted, unfulfilled contract is worked again without a new
// acceptance, for the units it still owes.
TEST_F(ContractManagerTest, RestoresTheContractInProgress) {
  AddShip("T-1", strategy::kRoleTrader);
  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  // "new" would pay more than "old", yet the contract in progress wins.
  api_.Set({AcceptedOffer(Delivered(Offer("old", "FABRICS", 30, 1000, 9000), 12), false),
            Offer("new", "FABRICS", 10, 9000, 9000)});
  Tick();
  EXPECT_TRUE(api_.Accepted().empty());
  auto restored = Logged("restoring in-progress contract");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["contract_id"], "old");
  EXPECT_EQ(restored[0]["units_fulfilled"], 12);
  EXPECT_EQ(restored[0]["units_required"], 30);
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
  router_.Notify(notice::ShipMoved{"T-1", "X1-AA-F1", 0, 0});
  // 30 required less 12 delivered leaves 18 to buy.
  EXPECT_EQ(router_.NextAction("T-1"),
            (ship::Action{.Type = ship::ActionType::kBuy, .Good = "FABRICS", .Units = 18}));
  Tick();
  EXPECT_TRUE(api_.Accepted().empty());
  // Two ticks but one record: the tick that restores the contract does not log it, the one that
  // finds it already active does.
  EXPECT_EQ(Logged("active contract exists, skipping acceptance").size(), 1u);
}

// With credits of 100 000 the threshold is 5 000: a contract paying 6 000 in all is
// escalated, one paying 5 000 is not. Either way nothing changes.
TEST_F(ContractManagerTest, DeadlineCheckEscalatesAboveAShareOfCredits) {
  struct Case {
    int64_t Reward;
    bool Escalated;
  };
  for (const Case& c : {Case{6000, true}, Case{5000, false}}) {
    SCOPED_TRACE(c.Reward);
    // On the first pass there is nothing to stop; on the second this ends the previous round's
    // manager.
    ContractManagerTest::TearDown();
    manager_.reset();
    // A new log per round, so that the counts below belong to this case alone.
    out_ = std::make_shared<obs::MemoryOutput>();
    AddShip("T-1", strategy::kRoleTrader);
    pricer_.Set("FABRICS", "X1-AA-F1", 50);
    api_.Set({AcceptedOffer(
        Offer("c-" + std::to_string(c.Reward), "FABRICS", 10, 1000, c.Reward - 1000, 48h), false)});
    // The first tick restores and staffs the contract, the second checks its deadline, which is
    // why one record is expected after two ticks.
    Tick();
    Tick();
    auto escalations = Logged("contract: DEADLINE ESCALATION - penalty exceeds 5% of credits");
    auto soft = Logged("contract: deadline soft");
    if (c.Escalated) {
      ASSERT_EQ(escalations.size(), 1u);
      EXPECT_TRUE(soft.empty());
      EXPECT_EQ(escalations[0]["penalty_proxy"], 6000);
      EXPECT_EQ(escalations[0]["credits"], 100000);
      // 5% of 100 000 is 5 000. The penalty must exceed it: 6 000 does, while 5 000 merely equals
      // it and gets the soft message.
      EXPECT_EQ(escalations[0]["threshold"], 5000);
      EXPECT_EQ(escalations[0]["level"], "WARN");
      // The check ran at the second tick, 300 seconds after kStart, so 5 minutes are gone from the
      // 48 hours. This holds for the first round only; the second starts with the clock already
      // moved on.
      EXPECT_NEAR(escalations[0]["hours_remaining"].get<double>(), 48 - 300.0 / 3600, 1e-9);
    } else {
      EXPECT_TRUE(escalations.empty());
      ASSERT_EQ(soft.size(), 1u);
      EXPECT_EQ(soft[0]["level"], "DEBUG");
    }
    EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
    EXPECT_EQ(Logged("active contract exists, skipping acceptance").size(), 1u);
    // The contract was never run, so nothing has handed the ship back, and the router keeps its
    // role into the next round.
    router_.AssignRole("T-1", strategy::kRoleTrader);
  }
}

// A trader is preferred, wherever it stands in the table; one with an override action
// waiting is passed over for a hauler; with neither free, the next tick tries again.
TEST_F(ContractManagerTest, StaffsATraderElseAHaulerElseRetries) {
  auto hauler = AddShip("A-1", strategy::kRoleHauler);
  hauler->SetOverrideAction({});
  AddShip("B-1", strategy::kRoleMiner);
  auto trader = AddShip("C-1", strategy::kRoleTrader);
  trader->SetOverrideAction({});
  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  api_.Set({AcceptedOffer(Offer("c", "FABRICS", 10, 1000, 9000), false)});
  Tick();
  EXPECT_EQ(Logged("contract: no available trader or hauler for assignment").size(), 1u);

  hauler->Clear();
  Tick();
  EXPECT_EQ(Logged("contract: retrying ship assignment").size(), 1u);
  auto assigned = Logged("contract: assigned ship for contract");
  ASSERT_EQ(assigned.size(), 1u);
  EXPECT_EQ(assigned[0]["ship"], "A-1");
  EXPECT_EQ(assigned[0]["previous_role"], "HAULER");
  EXPECT_EQ(assigned[0]["buy_wp"], "X1-AA-F1");
  EXPECT_EQ(router_.GetRole("A-1"), strategy::kRoleContractRunner);
  EXPECT_EQ(router_.GetRole("C-1"), strategy::kRoleTrader);

  // The run ends with the hauler's role given back.
  RunContract("A-1", "FABRICS", 10);
  EXPECT_EQ(router_.GetRole("A-1"), strategy::kRoleHauler);
  auto restored = Logged("contract: restored ship role after fulfillment");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0]["ship"], "A-1");
  EXPECT_EQ(restored[0]["role"], "HAULER");

  // Both free: the trader, although the hauler comes first.
  trader->Clear();
  api_.Set({Offer("d", "FABRICS", 10, 1000, 9000)});
  ContractManagerTest::TearDown();
  manager_.reset();
  Tick();
  auto second = Logged("contract: assigned ship for contract");
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1]["ship"], "C-1");
  EXPECT_EQ(second[1]["previous_role"], "TRADER");
}

// The ship staffed: one not on a trip before one on a trip (whose cargo would go the
// contract's way), then one whose hold is empty, then a trader before a hauler; a ship
// on a trip only when no other could do it. A hold in use is emptied once when the
// purchase brings nothing.
TEST_F(ContractManagerTest, PrefersAnEmptyHoldAndNoTraderMidTrip) {
  struct Fleet {
    std::string Ship;
    strategy::ShipRole Role;
    int Cargo;
    bool OnTrip;
  };
  struct Case {
    const char* Name;
    std::vector<Fleet> Ships;
    std::string Chosen;
  };
  const std::vector<Case> cases = {
      {"HaulerOverTraderMidTrip",
       {{"A-1", strategy::kRoleTrader, 0, true}, {"B-1", strategy::kRoleHauler, 0, false}},
       "B-1"},
      {"EmptyHoldOverCargo",
       {{"A-1", strategy::kRoleTrader, 30, false}, {"B-1", strategy::kRoleTrader, 0, false}},
       "B-1"},
      {"EmptyHaulerOverTraderWithCargo",
       {{"A-1", strategy::kRoleTrader, 5, false}, {"B-1", strategy::kRoleHauler, 0, false}},
       "B-1"},
      {"TraderOverHauler",
       {{"A-1", strategy::kRoleHauler, 0, false}, {"B-1", strategy::kRoleTrader, 0, false}},
       "B-1"},
      {"OnlyATraderMidTrip",
       {{"A-1", strategy::kRoleTrader, 40, true}, {"B-1", strategy::kRoleMiner, 0, false}},
       "A-1"},
  };
  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    ContractManagerTest::TearDown();
    manager_.reset();
    out_ = std::make_shared<obs::MemoryOutput>();
    ships_.clear();
    for (const Fleet& f : c.Ships) {
      AddShip(f.Ship, f.Role)->SetCargo(f.Cargo);
      trading_.SetOnTrip(f.Ship, f.OnTrip);
    }
    api_.Set({Offer(std::string("c-") + c.Name, "FABRICS", 10, 1000, 9000)});
    Tick();
    auto assigned = Logged("contract: assigned ship for contract");
    ASSERT_EQ(assigned.size(), 1u);
    EXPECT_EQ(assigned[0]["ship"], c.Chosen);

    const bool hold_in_use = ships_[c.Chosen]->Load().CargoUnits > 0;
    router_.Notify(notice::ShipMoved{c.Chosen, "X1-AA-F1", 0, 0});
    EXPECT_EQ(router_.NextAction(c.Chosen)->Type, ship::ActionType::kBuy);
    EXPECT_EQ(router_.NextAction(c.Chosen)->Type,
              hold_in_use ? ship::ActionType::kSellAll : ship::ActionType::kBuy);
    for (const Fleet& f : c.Ships) router_.AssignRole(f.Ship, f.Role);
  }
}

// A purchase that keeps bringing nothing (credits short, the good sold out) hands the
// ship back after a few tries instead of holding it until the deadline; the next tick
// staffs the contract again with a fresh run.
TEST_F(ContractManagerTest, APurchaseThatBringsNothingReleasesTheShip) {
  AddShip("T-1", strategy::kRoleTrader);
  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  api_.Set({Offer("c", "FABRICS", 30, 1000, 9000)});
  Tick();
  ASSERT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
  router_.Notify(notice::ShipMoved{"T-1", "X1-AA-F1", 0, 0});
  int purchases = 0;
  for (int i = 0; i < 20 && router_.GetRole("T-1") == strategy::kRoleContractRunner; ++i) {
    auto next = router_.NextAction("T-1");
    if (next && next->Type == ship::ActionType::kBuy) ++purchases;
  }
  EXPECT_EQ(purchases, ContractRunnerStrategy::kPurchaseAttempts);
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);
  auto released = Logged("contract: purchase brought nothing, ship released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["contract_id"], "c");
  EXPECT_EQ(released[0]["ship"], "T-1");
  EXPECT_EQ(released[0]["role"], "TRADER");
  EXPECT_EQ(released[0]["level"], "WARN");
  EXPECT_TRUE(Logged("contract: restored ship role after fulfillment").empty());

  Tick();
  EXPECT_EQ(Logged("contract: runner released before fulfillment, staffing again").size(), 1u);
  ASSERT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
  EXPECT_EQ(router_.NextAction("T-1"),
            (ship::Action{.Type = ship::ActionType::kNavigate, .Destination = "X1-AA-F1"}));
  EXPECT_EQ(RunContract("T-1", "FABRICS", 30), 30);
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);
}

// A run that ends short of the units owed hands the ship back; the next tick staffs
// the contract again, for the rest, and the second run completes it.
TEST_F(ContractManagerTest, ARunEndedShortIsStaffedAgainForTheRest) {
  AddShip("T-1", strategy::kRoleTrader);
  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  api_.Set({Offer("c", "FABRICS", 30, 1000, 9000)});
  Tick();
  ASSERT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
  EXPECT_EQ(RunContract("T-1", "FABRICS", 20), 20);
  ASSERT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);
  // The fake never received the delivery, so the test enters the 20 units the game would now show.
  // The manager takes what is owed from the listing.
  api_.Edit("c", [](api::Contract& c) { c.Terms.Deliver->front().UnitsFulfilled = 20; });

  Tick();
  auto released = Logged("contract: runner released before fulfillment, staffing again");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0]["contract_id"], "c");
  EXPECT_EQ(released[0]["ship"], "T-1");
  EXPECT_EQ(released[0]["units_fulfilled"], 20);
  EXPECT_EQ(Logged("contract: assigned ship for contract").size(), 2u);
  EXPECT_TRUE(Logged("active contract exists, skipping acceptance").empty());
  ASSERT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
  router_.Notify(notice::ShipMoved{"T-1", "X1-AA-F1", 0, 0});
  // 30 required less the 20 now listed leaves 10, so the new strategy starts from the updated
  // count.
  EXPECT_EQ(router_.NextAction("T-1"),
            (ship::Action{.Type = ship::ActionType::kBuy, .Good = "FABRICS", .Units = 10}));

  // Walked by hand instead of through RunContract, because the edit below has to fall between the
  // request for fulfilment and the runner's next turn.
  router_.Notify(notice::BuyDone{"T-1", "FABRICS", 10, 500});
  router_.Notify(notice::ShipMoved{"T-1", kDest, 0, 0});
  EXPECT_EQ(router_.NextAction("T-1")->Units, 10);
  router_.NextAction("T-1");
  api_.Edit("c", [](api::Contract& c) {
    c.Terms.Deliver->front().UnitsFulfilled = 30;
    c.Fulfilled = true;
  });
  // This turn ends the run and gives the trader role back, with the game already showing the
  // contract as fulfilled.
  router_.NextAction("T-1");
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);
  Tick();
  EXPECT_EQ(Logged("contract: fulfilled").size(), 1u);
  // The manager learned of the fulfilment from the listing and made no call of its own.
  EXPECT_TRUE(api_.Fulfilled().empty());
}

// Every unit delivered but the fulfilment lost: the manager fulfils the contract.
TEST_F(ContractManagerTest, AReleasedRunnerWithNothingOwedIsFulfilledByTheManager) {
  AddShip("T-1", strategy::kRoleTrader);
  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  api_.Set({Offer("c", "FABRICS", 30, 1000, 9000)});
  Tick();
  EXPECT_EQ(RunContract("T-1", "FABRICS", 30), 30);
  // The walk above only asked for the fulfilment and the fake never got that call, so the contract
  // now has all its units and is still open.
  api_.Edit("c", [](api::Contract& c) { c.Terms.Deliver->front().UnitsFulfilled = 30; });
  Tick();
  EXPECT_EQ(api_.Fulfilled(), std::vector<std::string>{"c"});
  auto fulfilled = Logged("contract: fulfilled");
  ASSERT_EQ(fulfilled.size(), 1u);
  // The reward counts both payments: 1 000 on acceptance and 9 000 on fulfilment.
  EXPECT_EQ(fulfilled[0]["reward"], 10000);
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);

  // Nothing is active any more: the next offer is taken up.
  api_.Set({Offer("d", "FABRICS", 10, 1000, 9000)});
  Tick();
  EXPECT_EQ(api_.Accepted(), (std::vector<std::string>{"c", "d"}));
}

// Once its deadline has passed a contract is given up: logged once, its runner ship
// back in its previous role, its redirected group selling where it did; and it is not
// picked up again, by this manager or by one started later.
TEST_F(ContractManagerTest, AContractPastItsDeadlineIsGivenUp) {
  AddShip("T-1", strategy::kRoleTrader);
  groups_.Add(kWithHauler);
  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  api_.Set({Offer("run", "FABRICS", 30, 1000, 9000, 1h)});
  Tick();
  ASSERT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
  Tick();  // before the deadline the check only logs
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
  EXPECT_EQ(Logged("active contract exists, skipping acceptance").size(), 1u);

  // A single jump from 0h05 to 1h05, past the 1h deadline. It wakes the manager for one tick, in
  // which the contract is given up.
  clock_.Advance(1h);
  clock_.WaitForSleepers(1);
  auto given_up = Logged("contract: deadline passed, giving up contract");
  ASSERT_EQ(given_up.size(), 1u);
  EXPECT_EQ(given_up[0]["contract_id"], "run");
  EXPECT_NE(given_up[0]["deadline"].get<std::string>().find("2026-03-01"), std::string::npos);
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);
  EXPECT_EQ(Logged("contract: restored ship role after deadline").size(), 1u);

  // The game still lists it as accepted and unfulfilled: it is not restored, a new
  // offer for a mined good is taken up and redirects the group, until its deadline.
  api_.Set({AcceptedOffer(Offer("run", "FABRICS", 30, 1000, 9000, 1h), false),
            Offer("ore", "IRON_ORE", 30, 1000, 4000, 3h)});
  Tick();
  EXPECT_TRUE(Logged("restoring in-progress contract").empty());
  EXPECT_EQ(api_.Accepted(), (std::vector<std::string>{"run", "ore"}));
  EXPECT_EQ(groups_.SellWaypoint("g-1"), kDest);
  // Moves the clock from 1h10 to 3h10, past the 3h deadline of "ore".
  clock_.Advance(2h);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(groups_.SellWaypoint("g-1"), "X1-AA-S9");
  given_up = Logged("contract: deadline passed, giving up contract");
  // "run" stayed in the listing for two more ticks without being logged again, so the second
  // record belongs to "ore".
  ASSERT_EQ(given_up.size(), 2u);
  EXPECT_EQ(given_up[1]["contract_id"], "ore");

  // After a restart neither is picked up again, and each is logged once.
  ContractManagerTest::TearDown();
  manager_.reset();
  // The new manager has its own memory of what it logged, so it reports both contracts afresh; the
  // empty log lets its records be counted alone.
  out_ = std::make_shared<obs::MemoryOutput>();
  Tick();
  // A second tick shows that each contract is reported once and not on every listing.
  Tick();
  EXPECT_TRUE(Logged("restoring in-progress contract").empty());
  EXPECT_EQ(Logged("contract: deadline passed, giving up contract").size(), 2u);
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);
}

// Staffing that cannot happen: no router, or no market to buy the good at.
TEST_F(ContractManagerTest, StaffingNeedsARouterAndABuyMarket) {
  AddShip("T-1", strategy::kRoleTrader);
  // Already accepted, so it becomes active without being weighed. As a new offer with no price it
  // would be skipped and staffing would never be reached.
  api_.Set({AcceptedOffer(Offer("c", "FABRICS", 10, 1000, 9000), false)});
  // Calls Start directly, since Tick would pass the real role assigner. The wait that follows
  // covers the first tick.
  Start(nullptr);
  clock_.WaitForSleepers(1);
  EXPECT_EQ(Logged("contract: no ship accessor or strategy router, cannot assign trader").size(),
            1u);

  ContractManagerTest::TearDown();
  manager_.reset();
  Tick();
  auto no_market = Logged("contract: no market data for buy waypoint");
  ASSERT_EQ(no_market.size(), 1u);
  EXPECT_EQ(no_market[0]["trade_symbol"], "FABRICS");
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);

  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  // The contract stayed active and unstaffed, so one more tick is enough once a price is known.
  Tick();
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
}

// A contract for a mined good redirects the first group with a hauler to the
// contract's destination, and gives the group its market back once fulfilled.
TEST_F(ContractManagerTest, MiningContractRedirectsAGroupUntilFulfilled) {
  // A free trader is present to show that a mining contract leaves it alone.
  AddShip("T-1", strategy::kRoleTrader);
  // Added first, so choosing simply the first group would fail.
  groups_.Add(kNoHauler);
  groups_.Add(kWithHauler);
  api_.Set({Offer("ore", "IRON_ORE", 30, 1000, 4000)});
  Tick();
  ASSERT_EQ(api_.Accepted(), std::vector<std::string>{"ore"});
  EXPECT_EQ(groups_.SellWaypoint("g-1"), kDest);
  EXPECT_EQ(groups_.SellWaypoint("g-2"), "");
  auto redirected = Logged("contract: redirected hauler for mining-sourced contract");
  ASSERT_EQ(redirected.size(), 1u);
  EXPECT_EQ(redirected[0]["hauler"], "H-1");
  EXPECT_EQ(redirected[0]["group"], "g-1");
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);

  Tick();
  EXPECT_EQ(Logged("active contract exists, skipping acceptance").size(), 1u);
  EXPECT_EQ(groups_.SellWaypoint("g-1"), kDest);

  // No runner ship serves this contract, so the test marks it fulfilled itself and the manager
  // finds out from the listing.
  api_.Edit("ore", [](api::Contract& c) { c.Fulfilled = true; });
  Tick();
  EXPECT_EQ(groups_.SellWaypoint("g-1"), "X1-AA-S9");
  auto fulfilled = Logged("contract: fulfilled");
  ASSERT_EQ(fulfilled.size(), 1u);
  EXPECT_EQ(fulfilled[0]["contract_id"], "ore");
  EXPECT_EQ(fulfilled[0]["reward"], 5000);
  EXPECT_EQ(Logged("contract: restored hauler SellWaypoint").size(), 1u);

  // With nothing active the next offer is weighed again.
  api_.Set({Offer("next", "IRON_ORE", 30, 1000, 4000)});
  Tick();
  EXPECT_EQ(api_.Accepted(), (std::vector<std::string>{"ore", "next"}));
}

// A failed listing or acceptance ends the tick; the next tick starts over.
TEST_F(ContractManagerTest, FailuresEndTheTick) {
  AddShip("T-1", strategy::kRoleTrader);
  pricer_.Set("FABRICS", "X1-AA-F1", 50);
  api_.Set({Offer("c", "FABRICS", 10, 1000, 9000)});

  api_.FailNextFetch(true);
  Tick();
  api_.FailNextFetch(false);
  Tick();
  auto fetch = Logged("failed to fetch contracts");
  ASSERT_EQ(fetch.size(), 2u);
  EXPECT_EQ(fetch[0]["error"], "get contracts: connection refused");
  // The refused listing does carry a response with status 500; lacking decoded data, it is
  // reported as a nil response.
  EXPECT_EQ(fetch[1]["error"], "get contracts: nil response");
  EXPECT_EQ(fetch[1]["level"], "ERROR");

  api_.FailNextAccept(true);
  Tick();
  api_.FailNextAccept(false);
  Tick();
  auto accept = Logged("failed to accept contract");
  // The two failures are logged differently: the transport error here, the refusal as an
  // unexpected response.
  ASSERT_EQ(accept.size(), 1u);
  EXPECT_EQ(accept[0]["error"], "connection reset");
  EXPECT_EQ(Logged("accept contract: unexpected response").size(), 1u);
  EXPECT_TRUE(api_.Accepted().empty());
  // A failed acceptance leaves nothing active, so no ship is staffed.
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleTrader);

  // No failure is armed any more, and the unchanged offer is accepted and staffed within one tick.
  Tick();
  EXPECT_EQ(api_.Accepted(), std::vector<std::string>{"c"});
  EXPECT_EQ(router_.GetRole("T-1"), strategy::kRoleContractRunner);
}

// The manager's game calls wait their turn in the dispatcher like the ships' calls,
// and only the listing may be repeated after its answer was lost.
TEST(ClientContractAPITest, EveryCallGoesThroughTheDispatcher) {
  auto game = std::make_shared<ship::FakeGame>();
  ship::ImmediateDispatcher disp;
  ClientContractAPI contracts(api::ClientWithResponses(game), disp);
  for (const char* op : {"GetContracts", "AcceptContract", "DeliverContract", "FulfillContract"}) {
    game->Answer(op, 400, R"({"error":{"code":4000}})");
  }
  EXPECT_TRUE(contracts.GetContractsWithResponse({}, {.Page = 1, .Limit = 20}));
  EXPECT_TRUE(contracts.AcceptContractWithResponse({}, "c-1"));
  EXPECT_TRUE(contracts.DeliverContractWithResponse({}, "c-1", "HAL-1", "IRON_ORE", 5));
  EXPECT_TRUE(contracts.FulfillContractWithResponse({}, "c-1"));
  EXPECT_EQ(disp.Submissions(), 4);
  EXPECT_EQ(game->Calls(), (std::vector<std::string>{"GetContracts", "AcceptContract c-1",
                                                     "DeliverContract c-1 HAL-1 IRON_ORE 5",
                                                     "FulfillContract c-1"}));

  auto error_of = [](const auto& r) -> std::optional<core::Error> {
    if (r) return std::nullopt;
    return r.error();
  };
  struct Case {
    const char* Op;
    std::function<std::optional<core::Error>()> Call;
    bool MaybePerformed;
  } cases[] = {
      {"GetContracts", [&] { return error_of(contracts.GetContractsWithResponse({}, {})); }, false},
      {"AcceptContract", [&] { return error_of(contracts.AcceptContractWithResponse({}, "c-1")); },
       true},
      {"FulfillContract",
       [&] { return error_of(contracts.FulfillContractWithResponse({}, "c-1")); }, true},
  };
  for (const Case& c : cases) {
    game->Lose(c.Op);
    std::optional<core::Error> failed = c.Call();
    ASSERT_TRUE(failed) << c.Op;
    EXPECT_EQ(core::Is(*failed, dispatcher::kErrMaybePerformed), c.MaybePerformed)
        << c.Op << ": " << failed->Message();
  }
}

}  // namespace
}  // namespace contract
