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

TEST(BotUrlTest, FileUrlKeepsTokenAndPathInTheirSegments) {
  struct Case {
    std::string token;
    std::string path;
    std::string url;
  };
  const Case cases[] = {
      {"123:AA-b_c", "photos/file_1.jpg",
       "https://h/file/bot123:AA-b_c/photos/file_1.jpg"},
      {"1:a#b?c", "d/e f.pdf", "https://h/file/bot1:a%23b%3Fc/d/e%20f.pdf"},
      {"1:x/../y", "a?b#c", "https://h/file/bot1:x%2F..%2Fy/a%3Fb%23c"},
      {"1:%41", "%2e%2e/x", "https://h/file/bot1:%2541/%252e%252e/x"},
      {"1:\xc3\xa9", "\n/\x7f", "https://h/file/bot1:%C3%A9/%0A/%7F"},
      {"1:a b", "x:y", "https://h/file/bot1:a%20b/x%3Ay"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileUrl("https://h", c.token, c.path), c.url) << c.token;
  }
}

}  // namespace
}  // namespace tarnwick::telegram
