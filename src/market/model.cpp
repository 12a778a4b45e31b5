/*
 * Learns from market scans and the fleet's own trades how far a batch moves a good's price and how
 * fast the price settles back, and estimates today's quote from that. Notify turns notices into
 * ObserveScan and ObserveTrade calls, which update one book per waypoint and good under mu_ and
 * queue changed figures for the database. Load puts the stored figures back, while scans and
 * trades live only in memory. Expected replays the trades made since the last scan on top of that
 * scan, and Own reports the traded units that still weigh on the price.
 */
#include "market/model.h"

#include <algorithm>
#include <cmath>

namespace market {
namespace {

double Hours(core::Duration d) {
  return std::chrono::duration<double, std::ratio<3600>>(d).count();
}

// The quote a trade on this side is made at.
int SidePrice(int purchase, int sell, bool buying) { return buying ? purchase : sell; }

// The middle of a quote's two prices, or the one it has.
double MidPrice(int purchase, int sell) {
  if (purchase > 0 && sell > 0) return (purchase + sell) / 2.0;
  return std::max(purchase, sell);
}

// The share of the trade volume a number of units makes; one whole trade volume when the
// volume is unknown.
double VolumeShare(int units, int volume) {
  return volume > 0 ? static_cast<double>(units) / volume : 1.0;
}

double Smoothed(const std::optional<double>& average, double sample) {
  // The first sample is taken whole, so the average does not have to climb from an invented start.
  // Later ones are blended: with a weight of 0.25, an average of 0.10 and a sample of 0.20 give
  // 0.125.
  if (!average) return sample;
  return (1 - MarketModel::kSmoothing) * *average + MarketModel::kSmoothing * sample;
}

}  // namespace

MarketModel::MarketModel(ScanRows& rows, db::DBTX& read_db, db::DBWriter* writer,
                         core::Clock& clock, obs::Logger log)
    : rows_(rows), read_db_(read_db), writer_(writer), clock_(clock), log_(std::move(log)) {}

core::Result<void> MarketModel::Load(std::stop_token stop) {
  // Read before mu_ is taken, so the database does not hold up the other methods.
  auto rows = db::Queries(read_db_).GetAllMarketModels(std::move(stop));
  if (!rows) return core::Fail(core::Wrap(rows.error(), "load market model"));
  core::MutexLock lock(mu_);
  // A good without a stored row must not keep its earlier figures. Only the figures are reset;
  // scans, trades and own units in the book stay.
  for (auto& [key, book] : books_) book.Figures = Learned{};
  for (const auto& row : *rows) {
    Learned& l = books_[{row.WaypointSymbol, row.TradeSymbol}].Figures;
    l.TradeVolume = static_cast<int>(row.TradeVolume);
    l.BuyImpact = row.BuyImpact;
    l.SellImpact = row.SellImpact;
    l.RecoveryPerHour = row.RecoveryPerHour;
    l.ImpactSamples = static_cast<int>(row.ImpactSamples);
    l.RecoverySamples = static_cast<int>(row.RecoverySamples);
  }
  log_.Info("market model loaded", {{"goods", static_cast<int64_t>(rows->size())}});
  return core::Ok();
}

GoodModel MarketModel::Get(const std::string& waypoint, const std::string& good) const {
  core::MutexLock lock(mu_);
  // An unknown good goes through the same helpers with empty figures, and looking it up creates no
  // book.
  Learned l;
  if (auto it = books_.find({waypoint, good}); it != books_.end()) l = it->second.Figures;
  return GoodModel{l.TradeVolume, BuyImpactOf(l),  SellImpactOf(l),
                   RecoveryOf(l), l.ImpactSamples, l.RecoverySamples};
}

OwnTrading MarketModel::Own(const std::string& waypoint, const std::string& good) const {
  const core::TimePoint now = clock_.Now();
  core::MutexLock lock(mu_);
  auto it = books_.find({waypoint, good});
  if (it == books_.end()) return {};
  return OwnAt(it->second, now);
}

OwnTrading MarketModel::OwnAt(const Book& b, core::TimePoint at) const {
  // A time at or before the last update leaves the units as they are; a negative span would make
  // them grow instead of fade.
  if (at <= b.OwnAt) return b.Own;
  // Own units fade at the rate the price recovers: 100 units at 0.5 per hour are about 36.8 after
  // two hours, since e^-1 is 0.368.
  const double keep = std::exp(-RecoveryOf(b.Figures) * Hours(at - b.OwnAt));
  return OwnTrading{b.Own.Bought * keep, b.Own.Sold * keep};
}

std::optional<ExpectedQuote> MarketModel::Expected(const std::string& waypoint,
                                                   const std::string& good) const {
  const core::TimePoint now = clock_.Now();
  core::MutexLock lock(mu_);
  auto it = books_.find({waypoint, good});
  if (it == books_.end() || !it->second.LastScan) return std::nullopt;
  const Book& b = it->second;
  const Quote& scan = *b.LastScan;
  // A scan taken while own trades still weigh on the price is not the resting level.
  const Quote& rest = b.InEpisode && b.Rest ? *b.Rest : scan;
  const double rate = RecoveryOf(b.Figures);
  const int volume = scan.Volume > 0 ? scan.Volume : b.Figures.TradeVolume;

  double purchase = scan.Purchase;
  double sell = scan.Sell;
  core::TimePoint at = scan.At;
  // Moves both prices towards the resting quote and advances `at`, so each stretch of time is
  // counted once. With rest 100, price 120 and rate 0.5, two hours leave about 107.4.
  auto recover = [&](core::TimePoint to) {
    if (to <= at) return;
    const double keep = std::exp(-rate * Hours(to - at));
    purchase = rest.Purchase + (purchase - rest.Purchase) * keep;
    sell = rest.Sell + (sell - rest.Sell) * keep;
    at = to;
  };
  for (const Trade& t : b.SinceScan) {
    recover(t.At);
    const double share = VolumeShare(t.Units, volume);
    if (t.Purchase) {
      // Starts from the price really paid, which corrects any error in the estimate so far. Buying
      // 50 units at 100 with volume 100 and impact 0.1 gives 105.
      const double after = t.Price * (1 + BuyImpactOf(b.Figures) * share);
      // The other side moves in the same proportion. This has to come before `purchase` is
      // overwritten, because the ratio needs the old value.
      if (purchase > 0) sell *= after / purchase;
      purchase = after;
    } else {
      // The floor keeps a batch of many trade volumes from giving a negative price.
      const double after = std::max(0.0, t.Price * (1 - SellImpactOf(b.Figures) * share));
      if (sell > 0) purchase *= after / sell;
      sell = after;
    }
  }
  recover(now);
  return ExpectedQuote{static_cast<int>(std::lround(purchase)), static_cast<int>(std::lround(sell)),
                       scan.Volume};
}

void MarketModel::ObserveScan(const std::string& waypoint, const std::vector<MarketPrice>& rows) {
  const core::TimePoint now = clock_.Now();
  std::vector<db::UpsertMarketModelParams> changed;
  core::MutexLock lock(mu_);
  for (const MarketPrice& row : rows) {
    const Key key{waypoint, row.TradeSymbol};
    Book& b = books_[key];
    const Quote q{row.PurchasePrice, row.SellPrice, row.TradeVolume, now};
    bool learned = false;
    // A scan without a volume leaves the last known one in place.
    if (q.Volume > 0 && q.Volume != b.Figures.TradeVolume) {
      b.Figures.TradeVolume = q.Volume;
      learned = true;
    }

    if (!b.SinceScan.empty()) {
      const Trade& first = b.SinceScan.front();
      const Trade& last = b.SinceScan.back();
      const bool shortly_after = now - last.At <= kShortly;
      const bool one_side =
          std::all_of(b.SinceScan.begin(), b.SinceScan.end(),
                      [&](const Trade& t) { return t.Purchase == first.Purchase; });
      // Scans on both sides of a run of own trades: the move between them is the trades'.
      if (shortly_after && one_side && b.LastScan && first.At - b.LastScan->At <= kShortly &&
          b.LastScan->Volume > 0) {
        // The run counts as one batch, measured against the volume and price of the scan before
        // it. Going from 100 to 106 after buying 30 units at volume 60 is a share of 0.5 and a
        // sample of 6 / 100 / 0.5 = 0.12.
        int units = 0;
        for (const Trade& t : b.SinceScan) units += t.Units;
        const double share = VolumeShare(units, b.LastScan->Volume);
        const int before = SidePrice(b.LastScan->Purchase, b.LastScan->Sell, first.Purchase);
        const int after = SidePrice(q.Purchase, q.Sell, first.Purchase);
        // Dividing by a tiny share would blow up a move of a credit or two, so small runs teach
        // nothing.
        if (share >= kMinVolumeShare && before > 0) {
          const double moved = first.Purchase ? after - before : before - after;
          LearnImpact(key, b.Figures, first.Purchase, moved / before / share);
          learned = true;
        }
      }
      // A scan soon after the last trade leaves the episode open, so Expected still recovers
      // towards the quote from before the trades.
      if (!shortly_after) EndEpisode(b);
      // The new scan already contains these trades. Left in place, Expected would apply them a
      // second time and the next scan would learn from them again.
      b.SinceScan.clear();
    } else if (b.InEpisode && b.LastTrade && now - b.LastTrade->At > kShortly) {
      EndEpisode(b);
    }

    b.Quiet.push_back(q);
    if (b.Quiet.size() > kMaxQuietScans) b.Quiet.erase(b.Quiet.begin());
    // `|=` rather than `||`, so LearnRecovery runs even when something was already learned from
    // this row.
    learned |= LearnRecovery(key, b);
    b.LastScan = q;
    if (learned) changed.push_back(RowOf(key, b.Figures));
  }
  if (!changed.empty()) Store(std::move(changed));
}

void MarketModel::ObserveTrade(const std::string& waypoint, const std::string& good, bool purchase,
                               int units, int price_per_unit) {
  // LastTrade therefore has a price above 0, which the impact sample below divides by.
  if (units <= 0 || price_per_unit <= 0) return;
  const core::TimePoint now = clock_.Now();
  const Key key{waypoint, good};
  core::MutexLock lock(mu_);
  Book& b = books_[key];
  const Trade trade{purchase, units, price_per_unit, now};

  // Two batches in a row: the second's price shows how far the first moved it.
  const int volume =
      b.LastScan && b.LastScan->Volume > 0 ? b.LastScan->Volume : b.Figures.TradeVolume;
  bool learned = false;
  if (const auto& prev = b.LastTrade;
      prev && prev->Purchase == purchase && now - prev->At <= kShortly && volume > 0) {
    // The share is that of the earlier batch, since its units made the move. After 20 units at 100
    // with volume 40, a second purchase at 104 gives 4 / 100 / 0.5 = 0.08.
    const double share = VolumeShare(prev->Units, volume);
    if (share >= kMinVolumeShare) {
      const double moved = purchase ? price_per_unit - prev->Price : prev->Price - price_per_unit;
      LearnImpact(key, b.Figures, purchase, moved / prev->Price / share);
      learned = true;
    }
  }

  // Earlier units are faded up to now before the new ones are added; otherwise the new units would
  // later fade for time before they were traded.
  b.Own = OwnAt(b, now);
  b.OwnAt = now;
  (purchase ? b.Own.Bought : b.Own.Sold) += units;
  // The resting quote is fixed at the episode's first trade, because later scans may already show
  // prices the fleet has moved.
  if (!b.InEpisode) {
    b.InEpisode = true;
    b.Rest = b.LastScan;
  }
  // Recovery is read only from scans with no own trade between them, so each trade starts the
  // series afresh.
  b.Quiet.clear();
  b.SinceScan.push_back(trade);
  b.LastTrade = trade;
  if (learned) Store({RowOf(key, b.Figures)});
}

void MarketModel::Notify(const notice::Notice& n) {
  std::visit(notice::Overloaded{
                 [&](const notice::MarketRead& m) {
                   // The notice supplies only the waypoint here; the prices come from the stored
                   // rows. If that read fails, the scan is skipped.
                   auto rows = rows_.GetPricesAtWaypoint({}, m.Waypoint);
                   if (!rows) {
                     log_.Warn("market model scan read failed",
                               {{"waypoint", m.Waypoint}, {"error", rows.error()}});
                     return;
                   }
                   ObserveScan(m.Waypoint, *rows);
                 },
                 [&](const notice::BuyDone& b) {
                   // Zero units would leave no price per unit to compute. Otherwise the total is
                   // averaged and rounded: 1003 for 10 units becomes 100.
                   if (b.Units <= 0 || b.Waypoint.empty()) return;
                   ObserveTrade(
                       b.Waypoint, b.Good, true, b.Units,
                       static_cast<int>(std::llround(static_cast<double>(b.TotalPrice) / b.Units)));
                 },
                 [&](const notice::SellDone& s) {
                   if (s.Units <= 0 || s.Waypoint.empty()) return;
                   ObserveTrade(
                       s.Waypoint, s.Good, false, s.Units,
                       static_cast<int>(std::llround(static_cast<double>(s.TotalPrice) / s.Units)));
                 },
                 [](const auto&) {}},
             n);
}

void MarketModel::LearnImpact(const Key& key, Learned& l, bool purchase, double sample) {
  // Limited before smoothing, so one odd move, even one in the wrong direction, cannot drag the
  // figure past the bounds.
  sample = std::clamp(sample, kMinImpact, kMaxImpact);
  std::optional<double>& figure = purchase ? l.BuyImpact : l.SellImpact;
  figure = Smoothed(figure, sample);
  ++l.ImpactSamples;
  if (log_.Enabled(obs::Level::kDebug)) {
    log_.Debug("market model learned impact", {{"waypoint", key.first},
                                               {"good", key.second},
                                               {"side", purchase ? "buy" : "sell"},
                                               {"sample", sample},
                                               {"impact", *figure}});
  }
}

bool MarketModel::LearnRecovery(const Key& key, Book& b) {
  // Two ends give the size of the move and a scan between them its shape, so three are the least
  // that can show a rate.
  if (b.Quiet.size() < 3) return false;
  const Quote& first = b.Quiet.front();
  const Quote& last = b.Quiet.back();
  if (last.At - first.At < kMinRecoveryWait) return false;
  const double p1 = MidPrice(first.Purchase, first.Sell);
  const double moved = p1 - MidPrice(last.Purchase, last.Sell);
  // Small moves are mostly rounding. The floor of 2 also keeps `moved` from being 0 in the
  // division below; returning here keeps the scans, so a slow move can still add up.
  if (std::abs(moved) < std::max(2.0, kMinDisplacement * p1)) return false;  // not yet

  // The scan nearest the middle of the span, and the share of the move done by then.
  const core::TimePoint half = first.At + (last.At - first.At) / 2;
  // The search leaves out both ends, whose shares are 0 and 1 by definition.
  const Quote* middle = &b.Quiet[1];
  for (size_t i = 2; i + 1 < b.Quiet.size(); ++i) {
    if (std::chrono::abs(b.Quiet[i].At - half) < std::chrono::abs(middle->At - half)) {
      middle = &b.Quiet[i];
    }
  }
  // Everything needed from `first`, `middle` and `last` is computed before the erase below, which
  // invalidates them.
  const double to_middle = Hours(middle->At - first.At);
  const double span = Hours(last.At - first.At);
  const double share = (p1 - MidPrice(middle->Purchase, middle->Sell)) / moved;
  // The next figure is read from the scans after this one.
  b.Quiet.erase(b.Quiet.begin(), b.Quiet.end() - 1);
  // A move that turned back on itself is no recovery.
  if (share < 0 || share > 1) return false;

  // A displacement recovering at rate r has done (1 - e^(-r t)) / (1 - e^(-r T)) of its
  // move over T by time t: t / T for a rate near 0, rising to 1 as the rate grows.
  const auto share_at = [&](double rate) {
    // With the middle scan at 2 of 4 hours, mid prices of 120, 108 and 100 give a share of 12 / 20
    // = 0.6, which this formula reaches at a rate of about 0.2 per hour.
    return (1 - std::exp(-rate * to_middle)) / (1 - std::exp(-rate * span));
  };
  const double current = RecoveryOf(b.Figures);
  double rate = 0;
  if (share <= share_at(kMinRecoveryPerHour)) {
    // Only says the rate is at most the bound: learn from it where it disagrees.
    if (kMinRecoveryPerHour >= current) return false;
    rate = kMinRecoveryPerHour;
  } else if (share >= share_at(kMaxRecoveryPerHour)) {
    // The mirror case: the share shows only that the rate is at least the upper bound, so a figure
    // already there is left alone.
    if (kMaxRecoveryPerHour <= current) return false;
    rate = kMaxRecoveryPerHour;
  } else {
    // Bisection works because the share rises with the rate. The geometric middle narrows the
    // range by ratio, which needs a lower bound above 0.
    double low = kMinRecoveryPerHour;
    double high = kMaxRecoveryPerHour;
    for (int i = 0; i < 60; ++i) {
      const double mid = std::sqrt(low * high);
      (share_at(mid) < share ? low : high) = mid;
    }
    rate = std::sqrt(low * high);
  }
  b.Figures.RecoveryPerHour = Smoothed(b.Figures.RecoveryPerHour, rate);
  ++b.Figures.RecoverySamples;
  if (log_.Enabled(obs::Level::kDebug)) {
    log_.Debug("market model learned recovery",
               {{"waypoint", key.first},
                {"good", key.second},
                {"share", share},
                {"hours", span},
                {"recovery_per_hour", *b.Figures.RecoveryPerHour}});
  }
  return true;
}

void MarketModel::Store(std::vector<db::UpsertMarketModelParams> rows) {
  // Without a writer the figures are still learned, but only in memory.
  if (writer_ == nullptr) return;
  // Queued under the lock, so the stored figures of a good are written in the order they
  // were learned.
  writer_->TrySubmit(
      "upsert market model",
      [rows = std::move(rows)](std::stop_token stop, db::Database& db) -> core::Result<void> {
        db::Queries q(db);
        for (const auto& row : rows) {
          if (auto r = q.UpsertMarketModel(stop, row); !r) return r;
        }
        return core::Ok();
      },
      kWriteLimit, log_);
}

db::UpsertMarketModelParams MarketModel::RowOf(const Key& key, const Learned& l) {
  // Copies the raw figures, not what helpers such as BuyImpactOf make of them, and the queued
  // write needs no access to the book.
  return db::UpsertMarketModelParams{key.first,       key.second,       l.TradeVolume,
                                     l.BuyImpact,     l.SellImpact,     l.RecoveryPerHour,
                                     l.ImpactSamples, l.RecoverySamples};
}

}  // namespace market
