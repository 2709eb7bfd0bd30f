#include "telegram/api_url.h"

#include <gtest/gtest.h>

namespace tarnwick::telegram {
namespace {

TEST(ApiUrlTest, AHostAndAPortAreTheBaseOfEveryCall) {
  const struct {
    const char* url;
    const char* base;
  } cases[] = {
      {"https://api.telegram.org", "https://api.telegram.org"},
      {"https://api.telegram.org/", "https://api.telegram.org"},
      {"HTTP://botapi:8081", "http://botapi:8081"},
      {"http://127.0.0.1:8081/", "http://127.0.0.1:8081"},
      {"http://[::1]:8081", "http://[::1]:8081"},
      {" http://botapi:8081\r\n", "http://botapi:8081"},
  };
  for (const auto& c : cases) {
    Result<std::string> base = CheckApiUrl(c.url);
    ASSERT_TRUE(base.has_value()) << c.url << ": " << base.error().text();
    EXPECT_EQ(*base, c.base) << c.url;
  }
}

// What a careless .env holds: the error says what is wrong, never the
// value, which may hold the bot token.
TEST(ApiUrlTest, AnythingElseIsRefusedWithoutQuotingIt) {
  const struct {
    std::string_view url;
    const char* why;
  } cases[] = {
      {"", "it is not a URL with a scheme and a host"},
      {"api.telegram.org", "it is not a URL with a scheme and a host"},
      {"https://", "it is not a URL with a scheme and a host"},
      {"ftp://botapi", "its scheme is neither http nor https"},
      {"file:///srv/botapi", "its scheme is neither http nor https"},
      {"https://api.telegram.org/bot123:SECRET/", "it has a path"},
      {"http://botapi:8081/api", "it has a path"},
      {"http://botapi?x=SECRET", "it has a query"},
      {"http://botapi#SECRET", "it has a fragment"},
      {"http://me:SECRET@botapi", "it has user-info"},
      {"http://SECRET@botapi", "it has user-info"},
      {"http://botapi:70000", "it is not a URL with a scheme and a host"},
      {"http://botapi:0", "its port is 0"},
      {"http://bot api", "it holds white space or a NUL byte"},
      {std::string_view("http://bot\0api", 14),
       "it holds white space or a NUL byte"},
  };
  for (const auto& c : cases) {
    Result<std::string> base = CheckApiUrl(c.url);
    ASSERT_FALSE(base.has_value()) << c.url;
    EXPECT_EQ(base.error().text(),
              std::string("TELEGRAM_API_URL must be an http:// or https:// "
                          "URL of a host and an optional port, without a "
                          "path, query or user-info: ") +
                  c.why)
        << c.url;
    EXPECT_EQ(base.error().text().find("SECRET"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarnwick::telegram
