#include "telegram/bot_url.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::telegram {
namespace {

TEST(BotUrlTest, EncodeToken) {
  struct Case {
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"123456:ABC-def_GHI.~", "123456:ABC-def_GHI.~"},
      {"", ""},
      {"1:a#b", "1:a%23b"},
      {"1:a?b=c&d", "1:a%3Fb%3Dc%26d"},
      {"1:%41", "1:%2541"},
      {"1:/../x", "1:%2F..%2Fx"},
      {"1:a b\t\r\n", "1:a%20b%09%0D%0A"},
      {"1:+,;=!$'()*@[]", "1:%2B%2C%3B%3D%21%24%27%28%29%2A%40%5B%5D"},
      {std::string("1:\0\x7f\xff", 5), "1:%00%7F%FF"},
      {"1:\xc3\xbc", "1:%C3%BC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeToken(c.token), c.want) << c.token;
  }
}

TEST(BotUrlTest, MethodUrl) {
  EXPECT_EQ(MethodUrl("https://api.telegram.org", "1:a#b", "getMe"),
            "https://api.telegram.org/bot1:a%23b/getMe");
}

}  // namespace
}  // namespace tarnwick::telegram
