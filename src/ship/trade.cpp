// Buying and selling at the ship's market, emptying the hold, scanning the market
// into the store, and recording every transaction in the trade history. The game's
// transaction record, not the request, says what was traded and at what price. A
// sell-all throws away only what is still aboard, and a refused jettison is a failure.
#include "nav/fuel.h"
#include "ship/runner.h"

namespace ship {

namespace {
inline const std::string kPurchase = "PURCHASE";
inline const std::string kSell = "SELL";

// How far before the request a market's transaction may be stamped and still be taken
// for it: the game's clock and ours need not agree to the second.
constexpr core::Duration kTransactionClockSlack = std::chrono::seconds(30);

// Settling a trade reads the ship and the market; a read whose answer was lost or cut
// off is made again, a few times, since without it the trade goes unrecorded or
// unpriced.
constexpr int kSettleReadTries = 3;

// A trade call that reached the game, or may have, without a readable answer: the
// answer was lost after the request left, or it came and did not decode.
bool MayHaveTraded(const core::Error& err) {
  return core::Is(err, dispatcher::kErrMaybePerformed) ||
         core::As<api::UndecodableAnswer>(err) != nullptr;
}
}  // namespace

// Sends the notices for one completed transaction, using the units and total from the game's
// answer. Any type other than kPurchase is announced as a sale.
void ShipRunner::NotifyTrade(const std::string& type, const std::string& good,
                             const api::TradeData& data) {
  if (type == kPurchase) {
    Tell(notice::BuyDone{ship_id_, good, data.Transaction.Units, data.Transaction.TotalPrice,
                         WaypointSymbol()});
  } else {
    Tell(notice::SellDone{ship_id_, good, data.Transaction.Units, data.Transaction.TotalPrice,
                          WaypointSymbol()});
  }
  // Credits and cargo come from the same answer as the trade, so the owner learns the new state
  // without a further request.
  Tell(notice::CreditsSeen{ship_id_, data.Agent.Credits});
  NotifyCargo(data.Cargo, false);
}

core::Result<void> ShipRunner::BuyGood(std::stop_token stop, const std::string& good, int units) {
  if (const std::string nav = Snapshot().NavStatus; nav != "DOCKED") {
    return core::Fail(core::Errorf("buyGood: ship must be DOCKED (currently {})", nav));
  }
  // The game refuses a purchase larger than the market's trade volume.
  const int batch_size = TradeVolume(stop, good, WaypointSymbol()).value_or(kPurchaseBatch);
  int remaining = units;
  while (remaining > 0) {
    const int batch = std::min(batch_size, remaining);
    const std::string waypoint = WaypointSymbol();
    const int cargo_before = Snapshot().CargoUnits;
    const core::TimePoint sent_at = clock_.Now();
    auto answer = Call<api::PurchaseCargoResponse>(
        stop, dispatcher::Repeat::kNotRepeatable,
        [ship = ship_id_, good, batch](api::ClientWithResponses& c, std::stop_token s) {
          return c.PurchaseCargoWithResponse(s, ship, good, batch);
        });
    if (!answer && MayHaveTraded(answer.error())) {
      auto happened = ReconcileTrade(stop, kPurchase, good, batch, waypoint, cargo_before, sent_at);
      if (happened && *happened) {
        remaining -= batch;
        continue;
      }
    }
    if (!answer) {
      return core::Fail(core::Wrap(
          answer.error(),
          fmt::format("buyGood: batch purchase failed (good={}, units={})", good, batch)));
    }
    if (!answer->JSON201) {
      log_.Warn("buyGood: purchase rejected by API", {{"good", good},
                                                      {"units", batch},
                                                      {"status", answer->StatusCode()},
                                                      {"body", answer->Body}});
      return core::Fail(
          core::Errorf("buyGood: API rejected purchase (status={}, good={}, units={})",
                       answer->StatusCode(), good, batch));
    }
    const api::TradeData& data = answer->JSON201->Data;
    const api::MarketTransaction& tx = data.Transaction;
    last_trade_stamp_ = std::max(last_trade_stamp_, tx.Timestamp);
    if (auto r =
            RecordTrade(stop, waypoint, good, kPurchase, tx.Units, tx.PricePerUnit, tx.TotalPrice);
        !r) {
      log_.Warn("buyGood: failed to record trade", {{"error", r.error()}});
    }
    log_.Info("buyGood: batch purchased", {{"good", good},
                                           {"units", tx.Units},
                                           {"price_per_unit", tx.PricePerUnit},
                                           {"total", tx.TotalPrice},
                                           {"credits", data.Agent.Credits}});
    NotifyTrade(kPurchase, good, data);
    remaining -= batch;
  }
  return core::Ok();
}

// Reads the volume from the store, not from the game. A failed read, an unlisted good and a volume
// that is not positive all come back as nullopt, so callers need one fallback: BuyGood uses its
// default batch, SellGood sends everything in one transaction.
std::optional<int> ShipRunner::TradeVolume(std::stop_token stop, const std::string& good,
                                           const std::string& waypoint) {
  auto prices = markets_.GetPricesAtWaypoint(stop, waypoint);
  if (!prices) return std::nullopt;
  for (const auto& price : *prices) {
    // The positive check keeps the callers' loops finite: a volume of zero would make every batch
    // zero and the remainder would never shrink.
    if (price.TradeSymbol == good && price.TradeVolume > 0) return price.TradeVolume;
  }
  return std::nullopt;
}

// Adds the units sold to *sold without resetting it, so the caller must start it at zero; it may
// be null. On failure it still holds what earlier transactions sold, which SellAllCargo needs to
// work out what is left.
core::Result<void> ShipRunner::SellGood(std::stop_token stop, const std::string& good, int units,
                                        int* sold) {
  if (const std::string nav = Snapshot().NavStatus; nav != "DOCKED") {
    return core::Fail(core::Errorf("sellGood: ship must be DOCKED (currently {})", nav));
  }
  const std::string waypoint = WaypointSymbol();
  // The game refuses a sale larger than the market's trade volume, and a refused sale
  // in a sell-all ends with the cargo thrown away: sell in volume-sized transactions
  // when the store knows the volume.
  const std::optional<int> volume = TradeVolume(stop, good, waypoint);
  if (!volume || units <= *volume) return SellOnce(stop, good, units, waypoint, sold);
  for (int remaining = units; remaining > 0;) {
    const int part = std::min(*volume, remaining);
    if (auto r = SellOnce(stop, good, part, waypoint, sold); !r) return r;
    remaining -= part;
  }
  return core::Ok();
}

core::Result<void> ShipRunner::SellOnce(std::stop_token stop, const std::string& good, int units,
                                        const std::string& waypoint, int* sold) {
  const int cargo_before = Snapshot().CargoUnits;
  const core::TimePoint sent_at = clock_.Now();
  auto answer = Call<api::SellCargoResponse>(
      stop, dispatcher::Repeat::kNotRepeatable,
      [ship = ship_id_, good, units](api::ClientWithResponses& c, std::stop_token s) {
        return c.SellCargoWithResponse(s, ship, good, units);
      });
  if (!answer && MayHaveTraded(answer.error())) {
    auto happened = ReconcileTrade(stop, kSell, good, units, waypoint, cargo_before, sent_at);
    if (happened && *happened) {
      if (sold != nullptr) *sold += units;
      return core::Ok();
    }
  }
  if (!answer) {
    return core::Fail(core::Wrap(
        answer.error(), fmt::format("sellGood: API call failed (good={}, units={})", good, units)));
  }
  if (!answer->JSON201) {
    return core::Fail(core::Errorf("sellGood: API rejected sell (status={}, good={}, units={})",
                                   answer->StatusCode(), good, units));
  }
  const api::TradeData& data = answer->JSON201->Data;
  const api::MarketTransaction& tx = data.Transaction;
  last_trade_stamp_ = std::max(last_trade_stamp_, tx.Timestamp);
  if (sold != nullptr) *sold += tx.Units;
  if (auto r = RecordTrade(stop, waypoint, good, kSell, tx.Units, tx.PricePerUnit, tx.TotalPrice);
      !r) {
    log_.Warn("sellGood: failed to record trade", {{"error", r.error()}});
  }
  log_.Info("sellGood: sold cargo", {{"good", good},
                                     {"units", tx.Units},
                                     {"price_per_unit", tx.PricePerUnit},
                                     {"total_profit", tx.TotalPrice},
                                     {"credits", data.Agent.Credits}});
  NotifyTrade(kSell, good, data);
  return core::Ok();
}

// Tries to sell each item in the hold and jettisons what would not sell. Only an undocked ship or
// a failed cargo query is an error; items that could be neither sold nor jettisoned are logged and
// the result is still success.
core::Result<void> ShipRunner::SellAllCargo(std::stop_token stop) {
  if (const std::string nav = Snapshot().NavStatus; nav != "DOCKED") {
    return core::Fail(core::Errorf("sellAllCargo: ship must be DOCKED (currently {})", nav));
  }
  // The hold is read from the game, not from the ship's snapshot. A plain read may be repeated.
  auto answer = Call<api::GetMyShipResponse>(
      stop, dispatcher::Repeat::kRepeatable,
      [ship = ship_id_](api::ClientWithResponses& c, std::stop_token s) {
        return c.GetMyShipWithResponse(s, ship);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "sellAllCargo: get ship failed"));
  if (!answer->JSON200) return core::Fail("sellAllCargo: unexpected get-ship response");

  // A reference into the answer, which therefore has to stay alive until the loop and the final
  // log are done.
  const auto& inventory = answer->JSON200->Data.Cargo.Inventory;
  if (inventory.empty()) {
    log_.Info("sellAllCargo: cargo already empty");
    return core::Ok();
  }
  int64_t units_sold = 0;
  for (const auto& item : inventory) {
    if (item.Units <= 0) continue;
    // A sale split by the trade volume may fail after some of its transactions went
    // through; only what is still aboard can be thrown away (the game refuses more).
    int sold = 0;
    auto sale = SellGood(stop, item.Symbol, item.Units, &sold);
    // Added before the result is checked, so a sale that failed halfway still contributes the
    // units it did sell.
    units_sold += sold;
    if (sale) continue;
    // With 50 units aboard and a volume of 20, a refusal of the second transaction leaves sold at
    // 20 and held at 30.
    const int held = item.Units - sold;
    log_.Warn("sellAllCargo: failed to sell, jettisoning",
              {{"good", item.Symbol}, {"units", held}, {"error", sale.error()}});
    if (held <= 0) continue;
    // A failed jettison leaves the goods aboard and the loop moves on, so one stubborn item does
    // not block the rest.
    if (auto dropped = Jettison(stop, item.Symbol, held); !dropped) {
      log_.Warn("sellAllCargo: jettison also failed",
                {{"good", item.Symbol}, {"units", held}, {"error", dropped.error()}});
    }
  }
  log_.Info("sellAllCargo: sold all cargo", {{"items", static_cast<int64_t>(inventory.size())},
                                             {"total_revenue_approx", units_sold}});
  // Jettison sends no notice of its own, so this one covers the units thrown away.
  Tell(notice::CargoChanged{ship_id_, false});
  return core::Ok();
}

core::Result<void> ShipRunner::Jettison(std::stop_token stop, const std::string& good, int units) {
  auto answer = Call<api::JettisonResponse>(
      stop, dispatcher::Repeat::kNotRepeatable,
      [ship = ship_id_, good, units](api::ClientWithResponses& c, std::stop_token s) {
        return c.JettisonWithResponse(s, ship, good, units);
      });
  if (!answer) return core::Fail(core::Wrap(answer.error(), "jettison"));
  if (!answer->JSON200) {
    log_.Warn("jettison: refused by the game", {{"good", good},
                                                {"units", units},
                                                {"status", answer->StatusCode()},
                                                {"body", answer->Body}});
    return core::Fail(core::Errorf("jettison: API rejected jettison (status={}, good={}, units={})",
                                   answer->StatusCode(), good, units));
  }
  log_.Info("jettison: discarded cargo", {{"good", good}, {"units", units}});
  NotifyCargo(answer->JSON200->Data.Cargo, false);
  return core::Ok();
}

// Success does not mean prices were stored: a waypoint without market data, or a market without
// goods, is logged and returns success. Only a failed call or a failed store write is an error.
core::Result<void> ShipRunner::FetchAndPersistMarket(std::stop_token stop) {
  // Read once, so the prices are stored under the same waypoint the request named.
  const std::string waypoint = WaypointSymbol();
  // The owner sets the home system; a ship elsewhere still asks its own system.
  const std::string system =
      system_symbol_.empty() ? nav::SystemSymbolOf(waypoint) : system_symbol_;
  auto answer = Call<api::GetMarketResponse>(
      stop, dispatcher::Repeat::kRepeatable,
      [system, waypoint](api::ClientWithResponses& c, std::stop_token s) {
        return c.GetMarketWithResponse(s, system, waypoint);
      });
  if (!answer) {
    return core::Fail(
        core::Wrap(answer.error(),
                   fmt::format("fetchAndPersistMarket: API call failed (waypoint={})", waypoint)));
  }
  if (!answer->JSON200) {
    log_.Warn("fetchAndPersistMarket: no market data (waypoint may not be a marketplace)",
              {{"ship", ship_id_}, {"waypoint", waypoint}, {"status", answer->StatusCode()}});
    return core::Ok();
  }
  const api::Market& market = answer->JSON200->Data;
  // Returning before the upsert leaves the prices already stored for this waypoint as they were.
  if (!market.TradeGoods || market.TradeGoods->empty()) {
    log_.Info("fetchAndPersistMarket: no trade goods data (ship not present?)",
              {{"ship", ship_id_}, {"waypoint", waypoint}});
    return core::Ok();
  }
  const std::vector<market::MarketPrice> prices = market::MarketPricesFrom(waypoint, market);
  // Storing the prices is the purpose here, so a failed write is returned, unlike the history
  // writes after a trade.
  if (auto r = markets_.UpsertMarketPrices(stop, prices); !r) {
    return core::Fail(core::Wrap(r.error(), "fetchAndPersistMarket: persist failed"));
  }
  log_.Info("fetchAndPersistMarket: market scanned",
            {{"waypoint", waypoint}, {"goods_count", static_cast<int64_t>(prices.size())}});
  return core::Ok();
}

core::Result<bool> ShipRunner::ReconcileTrade(std::stop_token stop, const std::string& type,
                                              const std::string& good, int units,
                                              const std::string& waypoint, int cargo_before,
                                              core::TimePoint sent_at) {
  const char* const what = type == kPurchase ? "buyGood" : "sellGood";
  const auto unknown = [&](const core::Error& err) -> core::Result<bool> {
    log_.Warn(fmt::format("{}: outcome of a trade without an answer unknown", what),
              {{"good", good}, {"units", units}, {"error", err}});
    return core::Fail(err);
  };
  // The trade may have been made as the fleet stops: the reads that settle it are not
  // cut short by the stop, so that it is recorded before the write queue drains. The
  // dispatcher, stopping after the fleet, bounds them.
  const std::stop_token settle;
  const auto gone = [](const core::Error& err) {
    return core::Is(err, core::kErrStopped) || core::Is(err, dispatcher::kErrDispatcherStopped);
  };
  core::Result<api::GetMyShipResponse> ship = core::Fail("not read");
  for (int i = 0; i < kSettleReadTries && !(ship && ship->JSON200); ++i) {
    ship = Call<api::GetMyShipResponse>(
        settle, dispatcher::Repeat::kRepeatable,
        [id = ship_id_](api::ClientWithResponses& c, std::stop_token s) {
          return c.GetMyShipWithResponse(s, id);
        });
    if (!ship && gone(ship.error())) break;
  }
  if (!ship) return unknown(core::Wrap(ship.error(), "get ship"));
  if (!ship->JSON200) return unknown(core::Errorf("get ship: status {}", ship->StatusCode()));
  const api::ShipCargo cargo = ship->JSON200->Data.Cargo;
  NotifyCargo(cargo, false);

  api::TradeData data;
  data.Cargo = cargo;
  data.Transaction = api::MarketTransaction{waypoint, ship_id_, good, type, units, 0, 0, sent_at};
  core::Result<api::GetMarketResponse> market = core::Fail("not read");
  for (int i = 0; i < kSettleReadTries && !(market && market->JSON200); ++i) {
    market = Call<api::GetMarketResponse>(settle, dispatcher::Repeat::kRepeatable,
                                          [system = nav::SystemSymbolOf(waypoint), waypoint](
                                              api::ClientWithResponses& c, std::stop_token s) {
                                            return c.GetMarketWithResponse(s, system, waypoint);
                                          });
    if (!market && gone(market.error())) break;
  }
  const api::Market* listed = market && market->JSON200 ? &market->JSON200->Data : nullptr;
  // The latest of the market's transactions that fits: this ship, good, kind and size,
  // stamped no earlier than the request and later than any trade already taken in. The
  // game's own record is the stronger witness: the hold the runner believed in before
  // the request may be stale.
  bool listed_tx = false;
  if (listed != nullptr) {
    for (const auto& tx : listed->Transactions.value_or(std::vector<api::MarketTransaction>{})) {
      if (tx.ShipSymbol == ship_id_ && tx.TradeSymbol == good && tx.Type == type &&
          tx.Units == units && tx.Timestamp >= sent_at - kTransactionClockSlack &&
          tx.Timestamp > last_trade_stamp_ &&
          (!listed_tx || tx.Timestamp >= data.Transaction.Timestamp)) {
        data.Transaction = tx;
        listed_tx = true;
      }
    }
  }
  // Nothing else moves this ship's cargo while it trades: the hold changed by the trade's
  // units when the game performed it. This decides when the market no longer lists it.
  const int moved = type == kPurchase ? cargo.Units - cargo_before : cargo_before - cargo.Units;
  if (!listed_tx && moved != units) {
    log_.Info(fmt::format("{}: trade without an answer was not performed", what),
              {{"good", good},
               {"units", units},
               {"cargo_before", cargo_before},
               {"cargo_now", cargo.Units},
               {"market_read", listed != nullptr}});
    return false;
  }

  bool priced = listed_tx;
  if (listed_tx) last_trade_stamp_ = data.Transaction.Timestamp;
  if (listed == nullptr) {
    log_.Warn(
        fmt::format("{}: market unreadable while settling a trade", what),
        {{"good", good},
         {"error", market ? core::Errorf("status {}", market->StatusCode()) : market.error()}});
  } else if (!priced) {
    // The market no longer lists it: its price now stands in.
    for (const auto& g : listed->TradeGoods.value_or(std::vector<api::MarketTradeGood>{})) {
      if (g.Symbol != good) continue;
      data.Transaction.PricePerUnit = type == kPurchase ? g.PurchasePrice : g.SellPrice;
      data.Transaction.TotalPrice = data.Transaction.PricePerUnit * units;
      priced = true;
    }
  }
  if (!priced) {
    log_.Warn(fmt::format("{}: trade performed but its price is unknown; recorded at 0", what),
              {{"good", good}, {"units", units}});
  }
  if (auto r = RecordTrade(stop, waypoint, good, type, units, data.Transaction.PricePerUnit,
                           data.Transaction.TotalPrice);
      !r) {
    log_.Warn(fmt::format("{}: failed to record trade", what), {{"error", r.error()}});
  }
  auto agent = Call<api::GetMyAgentResponse>(
      stop, dispatcher::Repeat::kRepeatable,
      [](api::ClientWithResponses& c, std::stop_token s) { return c.GetMyAgentWithResponse(s); });
  const bool credits_known = agent && agent->JSON200;
  if (credits_known) data.Agent = agent->JSON200->Data;
  log_.Info(fmt::format("{}: trade without an answer was performed; recorded", what),
            {{"good", good},
             {"units", units},
             {"price_per_unit", data.Transaction.PricePerUnit},
             {"total", data.Transaction.TotalPrice}});
  if (credits_known) {
    NotifyTrade(type, good, data);
  } else {
    // Without the credits the trade is told all the same; the credits come with the
    // next answer that carries them.
    if (type == kPurchase) {
      Tell(notice::BuyDone{ship_id_, good, units, data.Transaction.TotalPrice, waypoint});
    } else {
      Tell(notice::SellDone{ship_id_, good, units, data.Transaction.TotalPrice, waypoint});
    }
  }
  return true;
}

core::Result<void> ShipRunner::RecordTrade(std::stop_token stop, const std::string& waypoint,
                                           const std::string& good, const std::string& type,
                                           int units, int price_per_unit, int total_price) {
  db::InsertTradeRecordParams row{ship_id_, waypoint,       good,       type,
                                  units,    price_per_unit, total_price};
  // A trade the game made is recorded even while the fleet stops: the write is waited
  // for, and the write queue, which drains after the fleet has stopped, bounds the wait.
  (void)stop;
  return writer_.Exec(std::stop_token{}, [row](std::stop_token s, db::Database& db) {
    return db::Queries(db).InsertTradeRecord(s, row);
  });
}

}  // namespace ship
