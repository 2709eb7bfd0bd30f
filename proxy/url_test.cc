#include "proxy/url.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/connect_proxy.h"

namespace tarnwick::proxy {
namespace {

TEST(ParseProxyUrlTest, PartsAndDefaults) {
  struct Case {
    std::string url;
    std::string scheme;
    std::string host;
    int port;
    std::optional<std::string> user;
    std::string password;
  };
  const Case cases[] = {
      {"http://127.0.0.1:3128", "http", "127.0.0.1", 3128, {}, ""},
      {"proxy.corp:3128", "http", "proxy.corp", 3128, {}, ""},
      {"HTTP://Proxy.Corp:3128/", "http", "Proxy.Corp", 3128, {}, ""},
      {"http://[::1]:3128", "http", "[::1]", 3128, {}, ""},
      // libcurl's default ports: 443 for an HTTPS proxy, 1080 otherwise.
      {"http://proxy.corp", "http", "proxy.corp", 1080, {}, ""},
      {"https://proxy.corp", "https", "proxy.corp", 443, {}, ""},
      {"socks5h://proxy.corp", "socks5h", "proxy.corp", 1080, {}, ""},
      // User-info is percent-decoded; the first ":" ends the user.
      {"http://user:p%40ss@proxy:1", "http", "proxy", 1, "user", "p@ss"},
      {"http://u%3Aser:a:b@proxy:1", "http", "proxy", 1, "u:ser", "a:b"},
      {"http://user@proxy:1", "http", "proxy", 1, "user", ""},
      {"http://:pw@proxy:1", "http", "proxy", 1, "", "pw"},
      {"http://@proxy:1", "http", "proxy", 1, "", ""},
      {"http://user:p%zz@proxy:1", "http", "proxy", 1, "user", "p%zz"},
  };
  for (const Case& c : cases) {
    Result<ProxyUrl> url = ParseProxyUrl(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme) << c.url;
    EXPECT_EQ(url->host, c.host) << c.url;
    EXPECT_EQ(url->port, c.port) << c.url;
    EXPECT_EQ(url->user, c.user) << c.url;
    EXPECT_EQ(url->password, c.password) << c.url;
  }
}

TEST(ParseProxyUrlTest, RefusedUrlsNameNoPartOfThem) {
  const std::string cases[] = {
      "http://user:se/cret@proxy:1",  // the "/" ends the authority
      "http://proxy.corp:99999",     "http://proxy.corp:port",
      "http://se cret@proxy:1",      "",
  };
  for (const std::string& c : cases) {
    Result<ProxyUrl> url = ParseProxyUrl(c);
    ASSERT_FALSE(url) << c;
    EXPECT_TRUE(url.error().text().starts_with("invalid proxy URL: "))
        << url.error().text();
    EXPECT_EQ(url.error().text().find("cret"), std::string::npos)
        << url.error().text();
  }
}

// What libcurl can use as a proxy passes; anything else fails with a text
// that shows no part of the URL but its scheme.
TEST(CheckProxyUrlTest, CarelessValues) {
  struct Case {
    std::string url;
    std::string error;  // "" when usable
  };
  const Case cases[] = {
      {"http://user:s3cret@127.0.0.1:3128", ""},
      {"127.0.0.1:3128", ""},
      {"https://user:s3cret@proxy:443", ""},
      {"socks4://proxy:1", ""},
      {"socks4a://proxy:1", ""},
      {"socks5://user:s3cret@proxy:1", ""},
      {"socks5h://proxy:1", ""},
      // White space that nothing trimmed.
      {"http://user:s3cret@127.0.0.1:3128 ",
       "invalid proxy URL: Port number was not a decimal number between 0 "
       "and 65535"},
      {"http://user:s3cret@127.0.0.1:3128\r",
       "invalid proxy URL: Port number was not a decimal number between 0 "
       "and 65535"},
      {"http://user:s3 cret@127.0.0.1:3128", "invalid proxy URL: Bad password"},
      {"ftp://user:s3cret@proxy:21",
       "unsupported proxy scheme \"ftp\": use http, https, socks4, socks4a, "
       "socks5 or socks5h"},
      {"htp://user:s3cret@proxy:1",
       "unsupported proxy scheme \"htp\": use http, https, socks4, socks4a, "
       "socks5 or socks5h"},
      {"http://user:s3cret@[::1:1", "invalid proxy URL: Bad IPv6 address"},
      {"http://user:s3cret@proxy:99999",
       "invalid proxy URL: Port number was not a decimal number between 0 "
       "and 65535"},
      {"\"http://user:s3cret@proxy:1\"",
       "invalid proxy URL: Port number was not a decimal number between 0 "
       "and 65535"},
  };
  for (const Case& c : cases) {
    Result<ProxyUrl> url = CheckProxyUrl(c.url);
    if (c.error.empty()) {
      EXPECT_TRUE(url) << c.url << ": " << url.error().text();
      continue;
    }
    ASSERT_FALSE(url) << c.url;
    EXPECT_EQ(url.error().text(), c.error) << c.url;
    EXPECT_EQ(url.error().text().find("s3"), std::string::npos) << c.url;
  }
}

TEST(UserInfoSecretsTest, PairAndPasswordOrUser) {
  struct Case {
    std::string url;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"http://proxy:1", {}},
      {"http://b%40t:s3cr%40t@proxy:1", {"b@t:s3cr@t", "s3cr@t"}},
      {"http://api-key@proxy:1", {"api-key:", "api-key"}},
      {"http://@proxy:1", {}},
      {"http://:@proxy:1", {}},
  };
  for (const Case& c : cases) {
    Result<ProxyUrl> url = ParseProxyUrl(c.url);
    ASSERT_TRUE(url) << c.url;
    std::vector<std::string> got;
    for (const Secret& secret : UserInfoSecrets(*url)) {
      got.push_back(secret.value);
    }
    EXPECT_EQ(got, c.secrets) << c.url;
  }
}

TEST(BasicAuthorizationTest, UserColonPasswordInBase64) {
  EXPECT_EQ(BasicAuthorization({.user = "user", .password = "p@ss"}),
            "Basic dXNlcjpwQHNz");
  EXPECT_EQ(BasicAuthorization({.user = "user", .password = ""}),
            "Basic dXNlcjo=");
  EXPECT_EQ(BasicAuthorization({.user = "", .password = "pass"}),
            "Basic OnBhc3M=");
  EXPECT_EQ(BasicAuthorization({.user = "", .password = ""}), "Basic Og==");
  EXPECT_EQ(BasicAuthorization({.user = {}, .password = "unused"}), "");
}

// Every byte outside the unreserved set as %XX.
std::string Escape(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// The Proxy-Authorization that libcurl sends when `url` is its proxy, or
// nothing when it sends no CONNECT at all.
std::optional<std::string> WhatLibcurlSends(const std::string& url,
                                            fakes::ConnectProxy& proxy) {
  const size_t before = proxy.authorizations().size();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(),
                                                           curl_easy_cleanup);
  curl_easy_setopt(easy.get(), CURLOPT_URL, "https://api.telegram.org/");
  curl_easy_setopt(easy.get(), CURLOPT_PROXY, url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_perform(easy.get());
  const std::vector<std::string> seen = proxy.authorizations();
  if (seen.size() == before) return std::nullopt;
  return seen.back();
}

// What ParseProxyUrl makes of a proxy URL is what libcurl makes of it:
// the same proxy port and the same credentials, for every reserved
// character in a password, escaped as it should be or written raw.
TEST(ParseProxyUrlTest, AuthenticatesAsLibcurlDoes) {
  // The proxy refuses every tunnel: only the request matters here.
  auto proxy = fakes::ConnectProxy::Start(1);
  ASSERT_TRUE(proxy) << proxy.error().text();
  (*proxy)->RequireAuthorization("Basic refused");
  const std::string at = "@127.0.0.1:" + std::to_string((*proxy)->port());
  const std::string passwords[] = {"p@ss",    "p:ss", "p/ss", "p%ss",
                                   "p#ss",    "p?ss", "p ss", "",
                                   "@:/%#? ", "%40",  "%zz"};
  for (const std::string& password : passwords) {
    const std::string escaped = "http://us%40er:" + Escape(password) + at;
    Result<ProxyUrl> url = ParseProxyUrl(escaped);
    ASSERT_TRUE(url) << escaped << ": " << url.error().text();
    EXPECT_EQ(url->password, password);
    const std::string want = BasicAuthorization(*url);
    EXPECT_EQ(want,
              BasicAuthorization({.user = "us@er", .password = password}));
    EXPECT_EQ(WhatLibcurlSends(escaped, **proxy), want) << escaped;

    // Written raw, a reserved character may break the URL; whatever libcurl
    // then does, the parse agrees with it.
    const std::string raw = "http://user:" + password + at;
    Result<ProxyUrl> raw_url = ParseProxyUrl(raw);
    const std::optional<std::string> sent = WhatLibcurlSends(raw, **proxy);
    if (!raw_url) {
      EXPECT_EQ(sent, std::nullopt) << raw;
    } else if (raw_url->host == "127.0.0.1" &&
               raw_url->port == (*proxy)->port()) {
      EXPECT_EQ(sent, BasicAuthorization(*raw_url)) << raw;
    } else {
      EXPECT_EQ(sent, std::nullopt) << raw;
    }
  }
}

}  // namespace
}  // namespace tarnwick::proxy
