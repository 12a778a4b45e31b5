// The rig's trade comparison and fleet health read a real migrated database.
#include "app/testing/local_game.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "db/testing/temp_db.h"

namespace {

// Covers duplicates, a trade missing on each side and a near match in one comparison.
TEST(CompareTradesTest, MatchesLedgerAndRowsOneToOne) {
  core::ManualClock clock;
  db::testing::TempDir dir;
  auto database = db::testing::MigratedDB(dir, clock);
  ASSERT_TRUE(database);
  std::stop_source stop;
  // The first two rows are identical on purpose: they show that each row can satisfy one ledger
  // entry and no more.
  auto rows = {
      "('S-1','A','IRON','PURCHASE',10,50,500)", "('S-1','A','IRON','PURCHASE',10,50,500)",
      "('S-1','B','IRON','SELL',20,70,1400)",  // the sale of both lots in one
      "('S-2','B','COPPER','SELL',5,30,150)",  // the sim never saw this one
  };
  for (const char* r : rows) {
    ASSERT_TRUE(
        database->Exec(stop.get_token(), std::string("INSERT INTO trade_history (ship_symbol, "
                                                     "waypoint_symbol, trade_symbol, type, units, "
                                                     "price_per_unit, total_price) VALUES ") +
                                             r));
  }
  // The amount is 0 while the rows hold real totals, so a match also shows that totals are not
  // compared.
  auto entry = [](const char* kind, const char* ship, const char* good, int units, int price) {
    return nlohmann::json{{"kind", kind},   {"ship", ship},          {"good", good},
                          {"units", units}, {"pricePerUnit", price}, {"amount", 0}};
  };
  // Six entries, of which the refuel is ignored. Two purchases and the sale of 20 find rows. The
  // third purchase finds both rows used up, and the COPPER sale at 31 misses the row at 30.
  nlohmann::json ledger = {
      {"entries",
       {entry("purchase", "S-1", "IRON", 10, 50), entry("refuel", "S-1", "FUEL", 1, 70),
        entry("purchase", "S-1", "IRON", 10, 50), entry("sale", "S-1", "IRON", 20, 70),
        entry("purchase", "S-1", "IRON", 10, 50),  // a third lot: lost by Halcyra
        entry("sale", "S-2", "COPPER", 5, 31)}}};  // a price that differs
  auto cmp = app::testing::CompareTrades(ledger, dir.Path() / "t.db");
  ASSERT_TRUE(cmp) << cmp.error().Message();
  EXPECT_EQ(cmp->Matched, 3u);
  // Unmatched entries keep the ledger's order, so the purchase comes before the COPPER sale.
  ASSERT_EQ(cmp->OnlyInLedger.size(), 2u);
  EXPECT_EQ(cmp->OnlyInLedger[0]["kind"], "purchase");
  EXPECT_EQ(cmp->OnlyInLedger[1]["pricePerUnit"], 31);
  ASSERT_EQ(cmp->OnlyInDB.size(), 1u);
  EXPECT_EQ(cmp->OnlyInDB[0]["good"], "COPPER");
  EXPECT_EQ(cmp->OnlyInDB[0]["pricePerUnit"], 30);

  // The read-only open must fail here instead of creating an empty database and reporting every
  // trade as missing.
  EXPECT_FALSE(app::testing::CompareTrades(ledger, dir.Path() / "missing.db"));
}

// Being paused and being stranded are read from separate tables, so each is given to a different
// ship.
TEST(FleetHealthTest, ReadsPausedAndUnresolvedRescues) {
  core::ManualClock clock;
  db::testing::TempDir dir;
  auto database = db::testing::MigratedDB(dir, clock);
  ASSERT_TRUE(database);
  std::stop_source stop;
  // S-3 has an open rescue without being paused. S-1 has a resolved one, which must keep it out of
  // the stranded list.
  for (const char* sql : {
           "INSERT INTO ships (symbol, status, waypoint_symbol, paused) VALUES "
           "('S-1','DOCKED','A',0), ('S-2','DOCKED','A',1), ('S-3','IN_ORBIT','B',0)",
           "INSERT INTO rescue_queue (ship_symbol, stranded_at, resolved_at) VALUES "
           "('S-3','B',NULL), ('S-1','A','2026-01-01 00:00:00')",
       }) {
    ASSERT_TRUE(database->Exec(stop.get_token(), sql));
  }
  auto health = app::testing::ReadFleetHealth(dir.Path() / "t.db");
  ASSERT_TRUE(health) << health.error().Message();
  EXPECT_EQ(health->Ships, 3);
  EXPECT_EQ(health->Paused, std::vector<std::string>{"S-2"});
  EXPECT_EQ(health->Stranded, std::vector<std::string>{"S-3"});
}

}  // namespace
