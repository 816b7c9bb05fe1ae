/*
 * Tests Error and Result. wrap prefixes context with ": " while the innermost code stays reachable
 * through is() and inner(). A code matches only when attached as an ErrorCode, never by equal
 * text. Result and Status hold either a value or an error that withContext prefixes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace hb {
namespace {

constexpr ErrorCode kMissing{"embedded asset missing"};

TEST(Error, WrapBuildsContextChainAndKeepsCodeTestable) {
  Error e = Error::wrap("outer", Error::wrap("middle", Error(kMissing)));
  EXPECT_EQ(e.message(), "outer: middle: embedded asset missing");
  EXPECT_TRUE(e.is(kMissing));
  EXPECT_FALSE(e.is(kCanceled));
  ASSERT_NE(e.inner(), nullptr);
  EXPECT_EQ(e.inner()->message(), "middle: embedded asset missing");
}

TEST(Error, PlainMessageCarriesNoCodeEvenWithSameText) {
  // kCanceled's message is this same text, as the withContext check below shows, yet a plain-text
  // Error carries no code.
  EXPECT_FALSE(Error("context canceled").is(kCanceled));
  EXPECT_TRUE(Error(kCanceled).is(kCanceled));
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(withContext("step", bad).error().message(), "step: nope");
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(withContext("x", Status(Error(kCanceled))).error().message(), "x: context canceled");
}

}  // namespace
}  // namespace hb
