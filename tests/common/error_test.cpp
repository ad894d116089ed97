/*
 * Tests the error type. Wrapping builds a chain of causes that is() walks, while plain formatting
 * keeps only the text. Sentinels match by identity, and a default error is false and prints
 * "<nil>".
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

namespace zelvan {
namespace {

// One shared object, so every test compares against the same identity; a second error with equal
// text must never match it.
const Error sentinel("all upstreams failed or not respond in time");

TEST(Error, WrapKeepsCauseAndText) {
  Error inner("connection refused");
  auto outer = Error::wrap(inner, "doHTTP: {}", inner);
  auto top = Error::wrap(outer, "failed to init upstream {}: {}", "a", outer);
  EXPECT_EQ(top.message(), "failed to init upstream a: doHTTP: connection refused");
  EXPECT_TRUE(is(top, inner));
  EXPECT_TRUE(is(top, outer));
  // Each wrap keeps exactly one cause, so the chain can be walked one level at a time down to the
  // innermost error.
  EXPECT_EQ(top.cause(), outer);
  EXPECT_EQ(top.cause().cause(), inner);
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  Error same_text(std::string(sentinel.message()));
  EXPECT_FALSE(is(same_text, sentinel));
  EXPECT_TRUE(is(sentinel, sentinel));
  EXPECT_FALSE(same_text == sentinel);
  // %v formatting drops the cause.
  auto v = Error::format("query failed: {}", sentinel);
  EXPECT_FALSE(is(v, sentinel));
  EXPECT_EQ(v.message(), "query failed: all upstreams failed or not respond in time");
}

TEST(Error, NoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
  EXPECT_FALSE(is(sentinel, none));
  Result<int> r = failf("bad {}", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bad 1");
}

}  // namespace
}  // namespace zelvan
