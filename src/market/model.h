// MarketModel: what Halcyra has learned, from its own scans and trades alone, about how
// each market answers trading. Per market and good it keeps the latest trade volume,
// how far one trade volume bought or sold moves the price (the impact), and how fast a
// moved price returns toward its resting level (the recovery rate), and from those it
// tells what a quote is expected to be now, after Halcyra's own trades since the last
// scan and the time that has passed, and how much of its own trading there still weighs
// on the price (OwnTrading).
//
// Impact is learned from consecutive batches of one good on one side at one market (the
// rise or fall of the unit price against the batch's share of the trade volume) and from
// a scan just before and one just after Halcyra's trades there. Recovery is learned from
// three scans with no trade of Halcyra's there between them: how much of the move
// between the first and the last had happened by the middle one tells the rate, without
// knowing where the price will come to rest (the price before the trades need not be
// that level: an earlier trade may still weigh on it). Every learned figure is a
// smoothed average clamped to a sane range; a figure never observed reads as its
// default. The learned figures are stored and survive a restart; the bookkeeping of
// scans and trades lives in memory only.
//
// Thread-safe: one mutex guards everything, and nothing slow happens under it. Database
// reads happen before it is taken; stores go through DBWriter::TrySubmit, which never
// waits (a dropped write costs a warning; the next change of that good stores it again).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "db/database.h"
#include "db/writer.h"
#include "market/store.h"
#include "notice/notice.h"
#include "obs/log.h"

namespace market {

// Guesses used until a market has shown otherwise: one trade volume moves the price by a
// few per cent, and a moved price is mostly back within a couple of hours.
inline constexpr double kDefaultImpact = 0.03;
inline constexpr double kDefaultRecoveryPerHour = 1.0;

struct GoodModel {
  int TradeVolume = 0;         // latest scanned; 0 when never scanned
  double BuyImpact = 0;        // relative rise of the purchase price per trade volume bought
  double SellImpact = 0;       // relative fall of the sell price per trade volume sold
  double RecoveryPerHour = 0;  // a displacement d is expected to be d*exp(-r*hours) later
  int ImpactSamples = 0;       // observations behind the impact figures (0: defaults)
  int RecoverySamples = 0;
};

// Halcyra's own recent trading of a good at a market: the units it bought and sold there,
// each weighed by the share of its move on the price still to wear off at the learned
// recovery rate. A fleet that goes on trading there as it has trades about as many units
// again while a move made now wears off, and each of them pays for that move.
struct OwnTrading {
  double Bought = 0;
  double Sold = 0;

  friend bool operator==(const OwnTrading&, const OwnTrading&) = default;
};

struct ExpectedQuote {
  int PurchasePrice = 0;  // what a buyer is expected to pay now
  int SellPrice = 0;      // what a seller is expected to get now
  int TradeVolume = 0;

  friend bool operator==(const ExpectedQuote&, const ExpectedQuote&) = default;
};

// Where the model reads a market's stored rows after a scan.
class ScanRows {
 public:
  virtual ~ScanRows() = default;
  virtual core::Result<std::vector<MarketPrice>> GetPricesAtWaypoint(
      std::stop_token stop, const std::string& waypoint) = 0;
};

class MarketModel final : public notice::NoticeSink {
 public:
  // Each new sample weighs this much in a learned average.
  static constexpr double kSmoothing = 0.3;
  // A scan this soon after Halcyra's last trade shows the price those trades left; two
  // batches this close follow each other; a scan this soon before the first trade shows
  // the price they started from.
  static constexpr core::Duration kShortly = std::chrono::minutes(5);
  // The first and last of the scans that time a recovery are at least this far apart.
  static constexpr core::Duration kMinRecoveryWait = std::chrono::minutes(5);
  // The quiet scans kept to time a recovery from; the oldest go first.
  static constexpr size_t kMaxQuietScans = 64;
  // Batches smaller than this share of the trade volume move integer prices too little
  // to measure.
  static constexpr double kMinVolumeShare = 0.1;
  // Moves smaller than this share of the price (or than 2 credits) are too small to time.
  static constexpr double kMinDisplacement = 0.01;
  static constexpr double kMinImpact = 0.0;
  static constexpr double kMaxImpact = 1.0;
  static constexpr double kMinRecoveryPerHour = 0.01;
  static constexpr double kMaxRecoveryPerHour = 20.0;
  // A store not started within this time is dropped: a later change stores it again.
  static constexpr core::Duration kWriteLimit = std::chrono::seconds(5);

  // `read_db` serves Load; the learned figures are stored through `writer`, or nowhere
  // when it is null. `clock` stamps every scan and trade.
  MarketModel(ScanRows& rows, db::DBTX& read_db, db::DBWriter* writer, core::Clock& clock,
              obs::Logger log);
  MarketModel(const MarketModel&) = delete;
  MarketModel& operator=(const MarketModel&) = delete;

  // Replaces the learned figures by the stored ones; on failure they are left as they
  // were. The in-memory scans and trades are kept.
  core::Result<void> Load(std::stop_token stop) EXCLUDES(mu_);

  // The learned figures of a good at a market, defaults filled in where nothing was seen.
  GoodModel Get(const std::string& waypoint, const std::string& good) const EXCLUDES(mu_);
  // Own trading there now; nothing traded reads as zero.
  OwnTrading Own(const std::string& waypoint, const std::string& good) const EXCLUDES(mu_);

  // The last scanned quotes, moved by Halcyra's own trades since that scan (from what
  // they paid or got, plus the impact of each batch; a purchase lifts both quotes, a
  // sale lowers both), and recovered toward the resting level over the time since at
  // the learned rate. The resting level is the last scan taken before Halcyra's own
  // trades there. Nothing when the good was never scanned at that market.
  std::optional<ExpectedQuote> Expected(const std::string& waypoint, const std::string& good) const
      EXCLUDES(mu_);

  // One whole market scan, taken now.
  void ObserveScan(const std::string& waypoint, const std::vector<MarketPrice>& rows) EXCLUDES(mu_);
  // One of Halcyra's own transactions, made now. Ignored without units or price.
  void ObserveTrade(const std::string& waypoint, const std::string& good, bool purchase, int units,
                    int price_per_unit) EXCLUDES(mu_);

  // MarketRead: reads the market's stored rows (before locking) and observes them as a
  // scan. BuyDone and SellDone: observes the trade at its average unit price. Other
  // notices are ignored.
  void Notify(const notice::Notice& n) override EXCLUDES(mu_);

 private:
  struct Quote {
    int Purchase = 0;
    int Sell = 0;
    int Volume = 0;
    core::TimePoint At{};
  };
  struct Trade {
    bool Purchase = false;
    int Units = 0;
    int Price = 0;
    core::TimePoint At{};
  };
  // The stored part: what was learned.
  struct Learned {
    int TradeVolume = 0;
    std::optional<double> BuyImpact;
    std::optional<double> SellImpact;
    std::optional<double> RecoveryPerHour;
    int ImpactSamples = 0;
    int RecoverySamples = 0;
  };
  // One good at one market.
  struct Book {
    Learned Figures;
    std::optional<Quote> LastScan;
    std::vector<Trade> SinceScan;  // own trades after LastScan, oldest first
    std::optional<Trade> LastTrade;
    OwnTrading Own;  // as it stood at OwnAt
    core::TimePoint OwnAt{};
    // An episode: own trades moved the price away from Rest (the scan before the first
    // of them, if any); it ends with the first scan well after them.
    bool InEpisode = false;
    std::optional<Quote> Rest;
    // The scans since the last own trade, oldest first, that the next recovery figure
    // is read from.
    std::vector<Quote> Quiet;
  };
  using Key = std::pair<std::string, std::string>;  // waypoint, good

  double BuyImpactOf(const Learned& l) const { return l.BuyImpact.value_or(kDefaultImpact); }
  double SellImpactOf(const Learned& l) const { return l.SellImpact.value_or(kDefaultImpact); }
  double RecoveryOf(const Learned& l) const {
    return l.RecoveryPerHour.value_or(kDefaultRecoveryPerHour);
  }
  // Own trading as it stands at `at`, from what it was at `b.OwnAt`.
  OwnTrading OwnAt(const Book& b, core::TimePoint at) const REQUIRES(mu_);
  void LearnImpact(const Key& key, Learned& l, bool purchase, double sample) REQUIRES(mu_);
  // Learns from the quiet scans once they time a move; true when a figure changed.
  bool LearnRecovery(const Key& key, Book& b) REQUIRES(mu_);
  // Queues one write of the given goods' learned figures.
  void Store(std::vector<db::UpsertMarketModelParams> rows) REQUIRES(mu_);
  static void EndEpisode(Book& b) {
    b.InEpisode = false;
    b.Rest.reset();
  }
  static db::UpsertMarketModelParams RowOf(const Key& key, const Learned& l);

  // Constant after construction.
  ScanRows& rows_;
  db::DBTX& read_db_;
  db::DBWriter* const writer_;
  core::Clock& clock_;
  const obs::Logger log_;

  // State below is protected by mu_.
  mutable core::Mutex mu_;
  std::map<Key, Book> books_ GUARDED_BY(mu_);
};

}  // namespace market
