#include "error/error.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

TEST(ErrorTest, WrapComposesContextAndKeepsCause) {
  Error inner("required environment variable \"SERVER_ADDR\" is not set");
  Error outer = Error::Wrap("failed to get config from env",
                            Error::Wrap("invalid configuration", inner));
  EXPECT_EQ(outer.text(),
            "failed to get config from env: invalid configuration: required "
            "environment variable \"SERVER_ADDR\" is not set");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "invalid configuration: " + inner.text());
  ASSERT_NE(outer.cause()->cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->text(), inner.text());
  EXPECT_EQ(outer.cause()->cause()->cause(), nullptr);
}

TEST(ErrorTest, FailMakesAnUnexpectedOfAnyResult) {
  Result<int> r = Fail("empty token");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "empty token");
  Result<void> v = Fail(Error("x"));
  EXPECT_FALSE(v.has_value());
}

}  // namespace
}  // namespace tarnwick
