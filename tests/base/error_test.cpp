/*
 * Checks that errors match by identity through a chain of wraps, and that a Result holds either a
 * value or an error.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace brivel {
namespace {

const Error kSentinel("sentinel failure");

TEST(Error, WrappingKeepsIdentityAndComposesText) {
  const Error inner = Error::Wrap(kSentinel.message() + ": detail", kSentinel);
  // An Error formats as its message, which is how the texts chain.
  const Error outer = Error::Wrap(fmt::format("upstream {}: {}", "\"api\"", inner), inner);
  EXPECT_EQ(outer.message(), "upstream \"api\": sentinel failure: detail");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_TRUE(outer.Is(inner));
  // The match runs one way, from the outer error to what it wraps.
  EXPECT_FALSE(inner.Is(outer));
  // Same text is not the same error.
  EXPECT_FALSE(Error("sentinel failure").Is(kSentinel));
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 7;
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 7);
  Result<int> bad = Errorf("bad {}", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "bad 1");
  Result<void> fine = Ok();
  EXPECT_TRUE(fine.ok());
  Result<void> failed = Error("x");
  EXPECT_EQ(failed.error().message(), "x");
}

}  // namespace
}  // namespace brivel
