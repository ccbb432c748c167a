#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ErrorTest, WrapKeepsMessageChainAndNotFoundKind) {
  Error inner = Error::NotFound();
  Error outer = inner.Wrap("reading order").Wrap("fulfilling");
  EXPECT_EQ(outer.Message(), "fulfilling: reading order: sql: no rows in result set");
  EXPECT_TRUE(outer.IsNotFound());
  ASSERT_NE(outer.Cause(), nullptr);
  EXPECT_EQ(outer.Cause()->Message(), "reading order: sql: no rows in result set");

  Error plain = Error::New("disk I/O error").Wrap("opening database");
  EXPECT_FALSE(plain.IsNotFound());
  EXPECT_EQ(plain.Message(), "opening database: disk I/O error");
  // A different error with the same text is not the not-found error.
  EXPECT_FALSE(Error::New(std::string(Error::kNotFoundText)).IsNotFound());
}

// A handler asks through every wrap whether the database was out of reach or a commit's
// answer was lost; the two never pass for each other or for not-found.
TEST(ErrorTest, ClusterKindsAreFoundThroughWraps) {
  const Error unavailable = Error::Unavailable("no leader").Wrap("inserting").Wrap("saving");
  const Error unknown = Error::OutcomeUnknown("answer lost").Wrap("commit");
  EXPECT_EQ(unavailable.Message(), "saving: inserting: no leader");
  EXPECT_TRUE(unavailable.IsUnavailable());
  EXPECT_FALSE(unavailable.IsOutcomeUnknown());
  EXPECT_TRUE(unknown.IsOutcomeUnknown());
  EXPECT_FALSE(unknown.IsUnavailable());
  for (const Error& e : {unavailable, unknown}) {
    EXPECT_FALSE(e.IsNotFound());
    EXPECT_FALSE(e.IsRefused());
  }
  EXPECT_FALSE(Error::NotFound().Wrap("x").IsUnavailable());
  EXPECT_FALSE(Error::New("no leader").IsUnavailable());
}

TEST(ErrorTest, ResultCarriesEitherSide) {
  auto half = [](int x) -> Result<int> {
    if (x % 2) return Fail(Errorf("{} is odd", x));
    return x / 2;
  };
  EXPECT_EQ(half(8).value(), 4);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "3 is odd");
}

}  // namespace
}  // namespace base
