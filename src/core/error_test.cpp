/*
 * Checks that wrapping an error keeps its causes reachable: Message() joins the texts outermost
 * first, while Is and As search inward by identity and by payload type. The chains are two wraps
 * deep, so a lookup that stopped at the outer error would fail here. The last test covers Result
 * and the fmt formatter.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace core {
namespace {

// Is compares identity, not text, so the tests share this one object; another Fixed call with the
// same text would not match it.
const Error kErrStrandedForTest = Error::Fixed("ship stranded");

struct RerouteTo {
  std::string Waypoint;
};

TEST(ErrorTest, WrapReadsContextThenCause) {
  Error e = Wrap(Wrap(Error("connection refused"), "registration request"), "register agent");
  EXPECT_EQ(e.Message(), "register agent: registration request: connection refused");
  EXPECT_EQ(e.Text(), "register agent");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Message(), "registration request: connection refused");
}

TEST(ErrorTest, IsFindsFixedErrorAnywhereInTheChain) {
  Error wrapped = Wrap(Wrap(kErrStrandedForTest, "navigate"), "execute action");
  EXPECT_TRUE(Is(wrapped, kErrStrandedForTest));
  EXPECT_TRUE(Is(kErrStrandedForTest, kErrStrandedForTest));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("ship stranded"), kErrStrandedForTest));
  EXPECT_FALSE(Is(Wrap(Error("ship stranded"), "x"), kErrStrandedForTest));
  // A plain error has no identity, so nothing "is" it, not even itself.
  Error plain("boom");
  EXPECT_FALSE(Is(plain, plain));
  // Two fixed errors with the same text stay distinct.
  Error other = Error::Fixed("ship stranded");
  EXPECT_FALSE(Is(kErrStrandedForTest, other));
}

TEST(ErrorTest, AsFindsTypedPayloadAnywhereInTheChain) {
  Error typed = Error::Typed(RerouteTo{"X1-A-B2"}, "reroute to X1-A-B2");
  Error wrapped = Wrap(Wrap(typed, "navigate"), "execute action");
  // The pointer leads into the payload owned by the chain, so it is valid only while an error
  // sharing that chain lives.
  const RerouteTo* r = As<RerouteTo>(wrapped);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Waypoint, "X1-A-B2");
  EXPECT_EQ(wrapped.Message(), "execute action: navigate: reroute to X1-A-B2");
  EXPECT_EQ(As<RerouteTo>(Error("plain")), nullptr);
  // The payload lookup needs the exact type, so a chain holding only a RerouteTo yields nullptr
  // for int.
  EXPECT_EQ(As<int>(wrapped), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int x) -> Result<int> {
    if (x % 2 != 0) return Fail(Errorf("odd value {}", x));
    return x / 2;
  };
  ASSERT_TRUE(half(4).has_value());
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd value 3");
  Result<void> ok = Ok();
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(fmt::format("{}", Wrap(Error("b"), "a")), "a: b");
}

}  // namespace
}  // namespace core
