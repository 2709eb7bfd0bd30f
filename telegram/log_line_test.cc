#include "telegram/log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::telegram {
namespace {

constexpr char kToken[] = "123456:AAH-leak";

TEST(LogTextTest, OneLineWithoutToken) {
  struct Case {
    std::string text;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"error get updates, unauthorized", kToken,
       "error get updates, unauthorized"},
      {"body <html>\r\n2026/01/01 00:00:00 INFO forged\n</html>, cause", kToken,
       "body <html>\\r\\n2026/01/01 00:00:00 INFO forged\\n</html>, cause"},
      {std::string("\x1b[2J\x00\x7f\xff\xc3", 8), kToken,
       "\\x1b[2J\\x00\\x7f\\xff\\xc3"},
      {"POST /bot123456:AAH-leak/getUpdates", kToken,
       "POST /bot<token>/getUpdates"},
      // Both forms of a token that a URL escapes.
      {"raw 1:a\nb#, url 1:a%0Ab%23", "1:a\nb#", "raw <token>, url <token>"},
      // An escape completes a token with what follows it.
      {"see \x01:tok", "x01:tok", "see \\<token>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogText(c.text, c.token), c.want) << c.text;
  }
}

TEST(LogTextTest, LongTextIsCut) {
  const std::string body(100000, 'x');
  const std::string got =
      LogText("error get updates, " + body + ", cause", kToken);
  EXPECT_EQ(got, "error get updates, " + std::string(281, 'x') +
                     " [... 99626 bytes cut ...] " + std::string(93, 'x') +
                     ", cause");
}

// Wherever the cut falls, it falls after redaction: no part of the token
// is left beside it.
TEST(LogTextTest, CutSplitsNoToken) {
  for (size_t pad = 0; pad < 20; ++pad) {
    std::string text(pad, '.');
    for (int i = 0; i < 60; ++i) text += kToken;
    const std::string got = LogText(text, kToken);
    EXPECT_NE(got.find(" bytes cut ...] "), std::string::npos) << got;
    for (const char* part : {"123", "456", "AAH", "leak", "eak", "-le"}) {
      EXPECT_EQ(got.find(part), std::string::npos) << part << " in " << got;
    }
  }
}

}  // namespace
}  // namespace tarnwick::telegram
