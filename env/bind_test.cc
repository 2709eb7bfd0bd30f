#include "env/bind.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace tarnwick::env {
namespace {

TEST(BindTest, RequiredVariablesPresentAbsentOrEmpty) {
  struct Case {
    std::optional<std::string> first, second;
    std::string want_first, want_second;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"a:1", "tok en ", "a:1", "tok en ", std::nullopt},
      {"", "", "", "", std::nullopt},
      {std::nullopt, "t", "", "t",
       "required environment variable \"TW_FIRST\" is not set"},
      {"a", std::nullopt, "a", "",
       "required environment variable \"TW_SECOND\" is not set"},
      {std::nullopt, std::nullopt, "", "",
       "required environment variable \"TW_FIRST\" is not set. required "
       "environment variable \"TW_SECOND\" is not set"},
  };
  for (const Case& c : cases) {
    const auto set = [](const char* name, const std::optional<std::string>& v) {
      if (v) {
        setenv(name, v->c_str(), 1);
      } else {
        unsetenv(name);
      }
    };
    set("TW_FIRST", c.first);
    set("TW_SECOND", c.second);
    std::string first, second;
    Result<void> bound =
        Bind({{"TW_FIRST", true, &first}, {"TW_SECOND", true, &second}});
    if (c.error) {
      ASSERT_FALSE(bound.has_value());
      EXPECT_EQ(bound.error().text(), *c.error);
    } else {
      ASSERT_TRUE(bound.has_value()) << bound.error().text();
    }
    EXPECT_EQ(first, c.want_first);
    EXPECT_EQ(second, c.want_second);
  }
  unsetenv("TW_FIRST");
  unsetenv("TW_SECOND");
}

}  // namespace
}  // namespace tarnwick::env
