#include "telegram/redact.h"

#include <gtest/gtest.h>

#include <string>

#include "telegram/bot_url.h"

namespace tarnwick::telegram {
namespace {

TEST(RedactTokenTest, Texts) {
  struct Case {
    std::string text;
    std::string token;
    std::string want;
  };
  const Case cases[] = {
      {"POST /bot123:ABC/getMe", "123:ABC", "POST /bot<token>/getMe"},
      {"123:ABC123:ABC", "123:ABC", "<token><token>"},
      {"no secret here", "123:ABC", "no secret here"},
      {"anything", "", "anything"},
      // The marker itself holds the token: it is removed instead.
      {"a tok b", "tok", "a  b"},
      // A marker next to the text could spell the token again: removed.
      {"n>xx", "n>x", "x"},
      {"xx", "x", "<token><token>"},
      // The token as a request URL carries it, and as it was configured.
      {"POST /bot12:a%23b%2F..%2F/getMe; 12:a#b/../", "12:a#b/../",
       "POST /bot<token>/getMe; <token>"},
      {"a 1 # b 1%20%23", "1 #", "a <token> b <token>"},
      // As a proxy or an error page quotes the URL, in either case of hex.
      {"GET /bot123%3AABC/getMe, /bot%31%32%33%3aABC", "123:ABC",
       "GET /bot<token>/getMe, /bot<token>"},
      // The URL form is taken first, so that its escapes stay whole.
      {"%25%%25", "%", "<token><token><token>"},
  };
  for (const Case& c : cases) {
    const std::string got = RedactToken(c.text, c.token);
    EXPECT_EQ(got, c.want) << c.text;
    if (!c.token.empty()) {
      EXPECT_EQ(got.find(c.token), std::string::npos) << c.text << " " << got;
      EXPECT_EQ(got.find(EncodeToken(c.token)), std::string::npos)
          << c.text << " " << got;
    }
  }
}

TEST(RedactTokenTest, WholeCauseChain) {
  const Error error = Error::Wrap(
      "error call getMe", Error::Wrap("outer s3cr3t", Error("inner s3cr3t")));
  const Error redacted = RedactToken(error, "s3cr3t");
  EXPECT_EQ(redacted.text(), "error call getMe: outer <token>: inner <token>");
  ASSERT_NE(redacted.cause(), nullptr);
  EXPECT_EQ(redacted.cause()->text(), "outer <token>: inner <token>");
  ASSERT_NE(redacted.cause()->cause(), nullptr);
  EXPECT_EQ(redacted.cause()->cause()->text(), "inner <token>");
  EXPECT_EQ(redacted.cause()->cause()->cause(), nullptr);
}

}  // namespace
}  // namespace tarnwick::telegram
