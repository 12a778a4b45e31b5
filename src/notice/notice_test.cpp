#include "notice/notice.h"

#include <gtest/gtest.h>

namespace notice {
namespace {

// The texts are those stored in ship rows and published on the event stream: each
// state has exactly its text, and reads back from it.
TEST(ShipStateTest, TextsRoundTrip) {
  const struct {
    ShipState State;
    std::string_view Text;
  } kTexts[] = {{ShipState::kIdle, "IDLE"},         {ShipState::kNavigating, "NAVIGATING"},
                {ShipState::kArrived, "ARRIVED"},   {ShipState::kActing, "ACTING"},
                {ShipState::kCooldown, "COOLDOWN"}, {ShipState::kStranded, "STRANDED"}};
  for (const auto& c : kTexts) {
    EXPECT_EQ(ToText(c.State), c.Text);
    EXPECT_EQ(ShipStateFromText(c.Text), c.State) << c.Text;
  }
  for (std::string_view unknown : {"", "idle", "DOCKED", "IDLE "}) {
    EXPECT_EQ(ShipStateFromText(unknown), std::nullopt) << unknown;
  }
}

}  // namespace
}  // namespace notice
