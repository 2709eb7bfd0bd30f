#include "proxy/proxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

namespace tarnwick::proxy {
namespace {

constexpr char kProxy[] = "http://proxy.corp:3128";

struct PolicyCase {
  Environment env;
  std::string host;
  int port;
  std::string want;  // The proxy URL, or "" for direct.
};

TEST(ForHostTest, Policy) {
  const PolicyCase cases[] = {
      // No proxy configured: everything is direct.
      {{"", ""}, "api.telegram.org", 443, ""},
      {{"", "*"}, "api.telegram.org", 443, ""},
      // A proxy applies to ordinary hosts; a value without a scheme is http.
      {{kProxy, ""}, "api.telegram.org", 443, kProxy},
      {{"proxy.corp:3128", ""}, "api.telegram.org", 443, kProxy},
      {{"https://proxy.corp", ""}, "memos.example", 5230, "https://proxy.corp"},
      {{"socks5://127.0.0.1:1080", ""},
       "api.telegram.org",
       443,
       "socks5://127.0.0.1:1080"},
      // Loopback and localhost are always direct, whatever NO_PROXY says.
      {{kProxy, ""}, "localhost", 443, ""},
      {{kProxy, ""}, "LocalHost", 443, ""},
      {{kProxy, ""}, "127.0.0.1", 8080, ""},
      {{kProxy, ""}, "127.8.9.10", 8080, ""},
      {{kProxy, ""}, "::1", 8080, ""},
      {{kProxy, ""}, "[::1]", 8080, ""},
      {{kProxy, ""}, "::ffff:127.0.0.1", 8080, ""},
      {{kProxy, ""}, "128.0.0.1", 8080, kProxy},
      // "*" exempts all.
      {{kProxy, "*"}, "api.telegram.org", 443, ""},
      {{kProxy, "a.example, *"}, "api.telegram.org", 443, ""},
      // Domains match themselves and their subdomains, in any case, with or
      // without a leading "." or "*.", but not a mere suffix of a label.
      {{kProxy, "telegram.org"}, "api.telegram.org", 443, ""},
      {{kProxy, "telegram.org"}, "telegram.org", 443, ""},
      {{kProxy, ".telegram.org"}, "telegram.org", 443, ""},
      {{kProxy, ".telegram.org"}, "api.telegram.org", 443, ""},
      {{kProxy, "*.telegram.org"}, "api.telegram.org", 443, ""},
      {{kProxy, "Telegram.ORG"}, "API.telegram.org", 443, ""},
      {{kProxy, "telegram.org"}, "nottelegram.org", 443, kProxy},
      {{kProxy, "api.telegram.org"}, "telegram.org", 443, kProxy},
      // Blanks around entries are trimmed; empty entries are skipped.
      {{kProxy, " , memos.example ,, telegram.org "},
       "api.telegram.org",
       443,
       ""},
      {{kProxy, " , "}, "api.telegram.org", 443, kProxy},
      // An entry with a port exempts only that port.
      {{kProxy, "telegram.org:443"}, "api.telegram.org", 443, ""},
      {{kProxy, "telegram.org:8443"}, "api.telegram.org", 443, kProxy},
      {{kProxy, "10.1.2.3:5230"}, "10.1.2.3", 5230, ""},
      {{kProxy, "10.1.2.3:5230"}, "10.1.2.3", 5231, kProxy},
      {{kProxy, "[2001:db8::5]:5230"}, "2001:db8::5", 5230, ""},
      {{kProxy, "[2001:db8::5]:5230"}, "[2001:db8::5]", 80, kProxy},
      // Addresses match addresses; CIDR blocks match their members.
      {{kProxy, "10.1.2.3"}, "10.1.2.3", 5230, ""},
      {{kProxy, "10.1.2.3"}, "10.1.2.4", 5230, kProxy},
      {{kProxy, "2001:db8::5"}, "[2001:DB8:0::5]", 5230, ""},
      {{kProxy, "10.0.0.0/8"}, "10.200.3.4", 5230, ""},
      {{kProxy, "10.0.0.0/8"}, "11.0.0.1", 5230, kProxy},
      {{kProxy, "192.168.4.0/22"}, "192.168.7.255", 5230, ""},
      {{kProxy, "192.168.4.0/22"}, "192.168.8.0", 5230, kProxy},
      {{kProxy, "2001:db8::/32"}, "2001:db8:ffff::1", 5230, ""},
      {{kProxy, "2001:db8::/32"}, "2001:db9::1", 5230, kProxy},
      {{kProxy, "0.0.0.0/0"}, "8.8.8.8", 53, ""},
      {{kProxy, "10.0.0.0/8"}, "memos.example", 5230, kProxy},
      // Malformed entries exempt nothing.
      {{kProxy, "10.0.0.0/33,:443,[::1"}, "10.0.0.1", 443, kProxy},
  };
  for (const PolicyCase& c : cases) {
    EXPECT_EQ(ForHost(c.env, c.host, c.port), c.want)
        << "HTTPS_PROXY=" << c.env.https_proxy << " NO_PROXY=" << c.env.no_proxy
        << " host " << c.host << ":" << c.port;
  }
}

// The variables are read with upper case first; HTTP_PROXY is ignored.
TEST(EnvironmentTest, FromProcess) {
  const char* const names[] = {"HTTPS_PROXY", "https_proxy", "NO_PROXY",
                               "no_proxy",    "HTTP_PROXY",  "http_proxy"};
  for (const char* name : names) unsetenv(name);

  setenv("HTTP_PROXY", "http://plain:1", 1);
  setenv("http_proxy", "http://plain:2", 1);
  Environment env = Environment::FromProcess();
  EXPECT_EQ(env.https_proxy, "");
  EXPECT_EQ(ForHost(env, "api.telegram.org", 443), "");

  setenv("https_proxy", "http://lower:3", 1);
  setenv("no_proxy", "lower.example", 1);
  env = Environment::FromProcess();
  EXPECT_EQ(env.https_proxy, "http://lower:3");
  EXPECT_EQ(env.no_proxy, "lower.example");

  setenv("HTTPS_PROXY", "http://upper:4", 1);
  setenv("NO_PROXY", "upper.example", 1);
  env = Environment::FromProcess();
  EXPECT_EQ(env.https_proxy, "http://upper:4");
  EXPECT_EQ(env.no_proxy, "upper.example");

  setenv("HTTPS_PROXY", "", 1);
  EXPECT_EQ(Environment::FromProcess().https_proxy, "http://lower:3");

  for (const char* name : names) unsetenv(name);
}

// Values as a careless unit file, shell export or .env gives them: white
// space around a value is not part of it, and a value of white space alone
// is unset.
TEST(EnvironmentTest, WhiteSpaceAroundValuesIsRemoved) {
  struct Case {
    std::string upper;  // HTTPS_PROXY and NO_PROXY
    std::string lower;  // https_proxy and no_proxy
    std::string want;
  };
  const Case cases[] = {
      {"http://u:s3cret@127.0.0.1:3128 ", "", "http://u:s3cret@127.0.0.1:3128"},
      {"\thttp://proxy:1\t", "", "http://proxy:1"},
      {"http://proxy:1\r\n", "", "http://proxy:1"},
      {"  http://proxy:1", "", "http://proxy:1"},
      {" \t\r\n", "http://lower:2 ", "http://lower:2"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    setenv("HTTPS_PROXY", c.upper.c_str(), 1);
    setenv("NO_PROXY", c.upper.c_str(), 1);
    setenv("https_proxy", c.lower.c_str(), 1);
    setenv("no_proxy", c.lower.c_str(), 1);
    const Environment env = Environment::FromProcess();
    EXPECT_EQ(env.https_proxy, c.want) << c.upper;
    EXPECT_EQ(env.no_proxy, c.want) << c.upper;
  }
  for (const char* name :
       {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    unsetenv(name);
  }
}

// After SettleProcess the policy is the same as before, whatever spelling
// set it, and none of the variables that gRPC reads on its own is left.
TEST(EnvironmentTest, SettleProcessLeavesOnePolicyAndNothingForGrpc) {
  const char* const names[] = {"HTTPS_PROXY", "https_proxy",  "NO_PROXY",
                               "no_proxy",    "HTTP_PROXY",   "http_proxy",
                               "grpc_proxy",  "no_grpc_proxy"};
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Vars vars;
    std::string https_proxy;
    std::string no_proxy;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{{"https_proxy", "http://lower:1"}, {"no_proxy", "xample.internal"}},
       "http://lower:1",
       "xample.internal"},
      {{{"HTTPS_PROXY", "http://upper:2"},
        {"https_proxy", "http://lower:1"},
        {"NO_PROXY", "upper.example"},
        {"no_proxy", "lower.example"}},
       "http://upper:2",
       "upper.example"},
      {{{"HTTPS_PROXY", ""},
        {"https_proxy", "http://lower:1"},
        {"NO_PROXY", ""},
        {"no_proxy", "lower.example"}},
       "http://lower:1",
       "lower.example"},
      {{{"grpc_proxy", "http://grpc:3"},
        {"http_proxy", "http://plain:4"},
        {"no_grpc_proxy", "example.internal"}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : c.vars) {
      setenv(name.c_str(), value.c_str(), 1);
    }
    const Environment settled = Environment::SettleProcess();
    EXPECT_EQ(settled.https_proxy, c.https_proxy);
    EXPECT_EQ(settled.no_proxy, c.no_proxy);
    const Environment again = Environment::FromProcess();
    EXPECT_EQ(again.https_proxy, c.https_proxy);
    EXPECT_EQ(again.no_proxy, c.no_proxy);
    for (const char* name : {"https_proxy", "http_proxy", "grpc_proxy",
                             "no_proxy", "no_grpc_proxy"}) {
      EXPECT_EQ(getenv(name), nullptr) << name;
    }
  }
  for (const char* name : names) unsetenv(name);
}

}  // namespace
}  // namespace tarnwick::proxy
