// The bot's two peers behind proxies: both follow the one proxy policy of
// the process, authenticate to a proxy alike, and a proxy that the note
// server's connection cannot use stops start-up instead of being bypassed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <regex>
#include <thread>

#include "tests/e2e/end_to_end.h"
#include "text/quote.h"

namespace tarnwick::e2e {
namespace {

// The note server by a name that no resolver knows: reached only through a
// proxy, and never when a connection is made directly.
constexpr char kNotes[] = "notes.example.invalid:5230";
constexpr char kTelegram[] = "api.telegram.org:443";

bool Has(const std::vector<std::string>& all, std::string_view one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

// A loopback port that refuses connections: bound, never listened on.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

class ProxyTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    if (HasFatalFailure()) return;
    RouteNotes();
  }

  // Ends the bots so far and starts a new fake Telegram, so that the next
  // bot of a table meets no update of an earlier one.
  void FreshTelegram() {
    for (const std::unique_ptr<BotProcess>& bot : bots_) bot->Kill();
    auto telegram = FakeTelegram::Start(kBotToken, *ca_);
    ASSERT_TRUE(telegram) << telegram.error().text();
    telegram_ = std::move(*telegram);
    RouteNotes();
  }

  void RouteNotes() {
    telegram_->proxy().Route(kNotes, std::stoi(notes_->address().substr(10)));
  }

  // `text` with "{proxy}" replaced by the CONNECT proxy's URL.
  std::string Proxied(std::string text) const {
    for (size_t at; (at = text.find("{proxy}")) != std::string::npos;) {
      text.replace(at, 7, telegram_->proxy_url());
    }
    return text;
  }

  // The environment of a bot: the test CA and `vars`, with "{proxy}" in
  // their values replaced.
  std::map<std::string, std::string> With(
      std::map<std::string, std::string> vars) const {
    for (auto& [name, value] : vars) value = Proxied(value);
    vars.emplace("SSL_CERT_FILE", ca_->ca_file());
    return vars;
  }

  // "127.0.0.1:<port>" of the CONNECT proxy.
  std::string ProxyAuthority() const {
    return "127.0.0.1:" + std::to_string(telegram_->proxy().port());
  }
};

// Whatever spelling of the variables sets the policy, and whichever lower-
// case variables gRPC would read by itself, the note server's connection
// goes where the policy says, as the Bot API's does.
TEST_F(ProxyTest, NoteServerFollowsTheProcessPolicyAlone) {
  const RefusingPort dead;
  const std::string dead_url = "http://" + dead.authority();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string dotenv;  // extra .env lines
    bool notes_proxied;
  };
  const Case cases[] = {
      {"no_proxy: a mere suffix of the name",
       {{"HTTPS_PROXY", "{proxy}"}, {"no_proxy", "xample.invalid"}},
       "",
       true},
      {"lower-case variables only",
       {{"https_proxy", "{proxy}"}, {"no_proxy", "xample.invalid"}},
       "",
       true},
      {"no_grpc_proxy",
       {{"HTTPS_PROXY", "{proxy}"}, {"no_grpc_proxy", "notes.example.invalid"}},
       "",
       true},
      {"grpc_proxy and http_proxy name a dead proxy",
       {{"HTTPS_PROXY", "{proxy}"},
        {"grpc_proxy", dead_url},
        {"http_proxy", dead_url},
        {"HTTP_PROXY", dead_url}},
       "",
       true},
      {"variables written in .env",
       {},
       "https_proxy={proxy}\nno_proxy=xample.invalid\n",
       true},
      {"NO_PROXY exempts the note server",
       {{"https_proxy", "{proxy}"}, {"NO_PROXY", "example.invalid"}},
       "",
       false},
      {"empty NO_PROXY counts as unset",
       {{"HTTPS_PROXY", "{proxy}"},
        {"NO_PROXY", ""},
        {"no_proxy", ".example.invalid"}},
       "",
       false},
      {"no_proxy in .env",
       {{"HTTPS_PROXY", "{proxy}"}},
       "no_proxy=notes.example.invalid:5230\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTelegram();
    BotProcess& bot = StartBot(
        {.dotenv = DotEnv(kNotes) + Proxied(c.dotenv), .env = With(c.env)});
    ASSERT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
    EXPECT_EQ(Say(1, "/start tok-alice"),
              c.notes_proxied ? "Hello Alice!" : "Invalid access token");
    const std::vector<std::string> asked = telegram_->proxy().authorities();
    EXPECT_TRUE(Has(asked, kTelegram));
    EXPECT_EQ(Has(asked, kNotes), c.notes_proxied);
  }
}

// Every byte outside the unreserved set as %XX, as a proxy URL carries a
// password.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (std::isalnum(b) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t group = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) group |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) group |= static_cast<unsigned char>(in[i + 2]);
    out += kDigits[group >> 18];
    out += kDigits[(group >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(group >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kDigits[group & 63] : '=';
  }
  return out;
}

// A proxy that demands credentials lets both peers through with a password
// holding any reserved character, escaped in the URL as it must be, and
// refuses both when the password is wrong. No log line holds the password.
TEST_F(ProxyTest, BothPeersAuthenticateAlikeToTheProxy) {
  struct Case {
    std::string password;
    bool accepted = true;
  };
  const Case cases[] = {
      {"s3cr3t@x"},      {"s3cr3t:x"},
      {"s3cr3t/x"},      {"s3cr3t%x"},
      {"s3cr3t#x"},      {"s3cr3t?x"},
      {"s3cr3t x"},      {"s3cr3t%40x"},
      {"@s3cr3t:/%#? "}, {"s3cr3t-wrong", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    FreshTelegram();
    // The user holds an "@" too, and the wrong case is refused for its
    // password alone.
    const std::string user = "b@t";
    const std::string want = "Basic " + Base64(user + ":" + c.password);
    telegram_->proxy().RequireAuthorization(
        c.accepted ? want : "Basic " + Base64(user + ":s3cr3t-right"));
    const std::string url = "http://" + Escape(user) + ":" +
                            Escape(c.password) + "@" + ProxyAuthority();
    BotProcess& bot = StartBot(
        {.dotenv = DotEnv(kNotes), .env = With({{"HTTPS_PROXY", url}})});
    if (!c.accepted) {
      EXPECT_EQ(bot.WaitExit(seconds(40)), 0);
      EXPECT_TRUE(bot.WaitForStderr("ERROR failed to create bot"))
          << bot.Stderr();
    } else {
      ASSERT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
      EXPECT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
      EXPECT_TRUE(Say(1, "through an authenticating proxy")
                      .starts_with("Memo created with memos/"));
    }
    const std::vector<std::string> asked = telegram_->proxy().authorities();
    const std::vector<std::string> sent = telegram_->proxy().authorizations();
    ASSERT_EQ(asked.size(), sent.size());
    EXPECT_TRUE(Has(asked, kTelegram));
    EXPECT_EQ(Has(asked, kNotes), c.accepted);
    for (const std::string& authorization : sent) {
      EXPECT_EQ(authorization, want);
    }
    bot.Kill();
    const std::string err = bot.Stderr();
    for (const std::string& secret :
         {c.password, Escape(c.password), std::string("s3cr3t"), want}) {
      EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
  }
}

// An HTTPS or SOCKS proxy cannot carry the note server's gRPC connection:
// start-up stops, naming the proxy's kind but not its URL. A proxy that the
// note server's connection does not use stops nothing.
TEST_F(ProxyTest, ProxyTheNoteServerCannotUseStopsStartUp) {
  const RefusingPort dead;
  const std::string at = "@" + dead.authority();
  struct Case {
    std::string https_proxy;
    std::string no_proxy;
    std::string server_addr;
    std::string cause;  // "" when start-up goes on
  };
  const std::string notes = kNotes;
  const Case cases[] = {
      {"https://user:s3cr3t" + at, "", notes,
       "the note server cannot be reached through a \"https\" proxy: its "
       "connection needs an http:// proxy (HTTP CONNECT)"},
      {"socks5://user:s3cr3t" + at, "", notes,
       "the note server cannot be reached through a \"socks5\" proxy: its "
       "connection needs an http:// proxy (HTTP CONNECT)"},
      {"socks5h://" + dead.authority(), "", "dns:///" + notes,
       "the note server cannot be reached through a \"socks5h\" proxy: its "
       "connection needs an http:// proxy (HTTP CONNECT)"},
      {"http://user:s3/cr3t" + at, "", notes,
       "invalid proxy URL: Port number was not a decimal number between 0 "
       "and 65535"},
      {"http://user:s3cr3t@pro%2Fxy:1", "", notes,
       "invalid proxy URL: Bad hostname"},
      // The note server's connection is direct: the proxy is not its to use.
      {"socks5://user:s3cr3t" + at, "example.invalid", notes, ""},
      {"https://user:s3cr3t" + at, "", notes_->address(), ""},
      {"https://user:s3cr3t" + at, "", "unix:///run/notes.sock", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.https_proxy + " " + c.server_addr);
    BotProcess& bot = StartBot({.dotenv = DotEnv(c.server_addr),
                                .env = With({{"HTTPS_PROXY", c.https_proxy},
                                             {"NO_PROXY", c.no_proxy}})});
    const std::optional<int> status = bot.WaitExit(seconds(40));
    const std::string err = bot.Stderr();
    if (c.cause.empty()) {
      // The Bot API cannot reach Telegram through the dead proxy.
      EXPECT_EQ(status, 0);
      EXPECT_NE(err.find("ERROR failed to create bot"), std::string::npos)
          << err;
    } else {
      EXPECT_EQ(status, 2);
      EXPECT_NE(err.find("ERROR failed to connect to server err=" +
                         text::Quote(c.cause) + "\n"),
                std::string::npos)
          << err;
      EXPECT_NE(
          err.find("panic: failed to connect to server: " + c.cause + "\n"),
          std::string::npos)
          << err;
    }
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    EXPECT_EQ(err.find("cr3t"), std::string::npos) << err;
  }
}

// Every byte of `s` as "%xx" with lower-case hex.
std::string EscapeAll(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// A proxy's error page that quotes the request URL, the token's ":" spelled
// "%3A" or "%3a", or every byte escaped, reaches the log without the token.
TEST_F(ProxyTest, TokenQuotedInAnotherSpellingStaysOutOfTheLog) {
  const std::string token = kBotToken;
  const std::string colon = token.substr(token.find(':') + 1);
  const std::string digits = token.substr(0, token.find(':'));
  const std::vector<std::string> spellings = {
      digits + "%3A" + colon, digits + "%3a" + colon, EscapeAll(token)};
  std::atomic<int> refused{0};
  telegram_->SetFaultHook(
      [&](std::string_view method,
          const fakes::HttpRequest&) -> std::optional<fakes::HttpResponse> {
        if (method != "getUpdates" || refused >= 3) return std::nullopt;
        fakes::HttpResponse r;
        r.status = 502;
        r.content_type = "text/html";
        r.body = "<html>Bad gateway for https://api.telegram.org/bot" +
                 spellings[refused++ % 3] + "/getUpdates</html>";
        return r;
      });
  BotProcess& bot = StartServing(kNotes);
  ASSERT_TRUE(telegram_->WaitForPolls(1, seconds(20)));
  EXPECT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  telegram_->SetFaultHook(nullptr);
  const std::string err = bot.Stderr();
  EXPECT_NE(err.find("[TGBOT] [ERROR] error get updates, "), std::string::npos)
      << err;
  EXPECT_NE(err.find("/bot<token>/getUpdates"), std::string::npos) << err;
  for (const std::string& spelling : spellings) {
    EXPECT_EQ(err.find(spelling), std::string::npos) << err;
  }
  EXPECT_EQ(err.find(colon), std::string::npos) << err;
}

// A proxy value as a careless unit file or .env leaves it: white space
// around it is not part of it, and a value that cannot be used stops
// start-up with status 2 (no restart loop), its user-info shown nowhere.
TEST_F(ProxyTest, CarelessProxyValues) {
  struct Case {
    std::string name;
    std::string value;  // "{at}" stands for "@127.0.0.1:<proxy port>"
    std::string cause;  // "" when the bot serves
  };
  const std::string unsupported =
      ": use http, https, socks4, socks4a, socks5 or socks5h";
  const Case cases[] = {
      {"trailing blank", "http://user:s3cret{at} ", ""},
      {"tabs", "\thttp://user:s3cret{at}\t", ""},
      {"CRLF from a .env", "http://user:s3cret{at}\r\n", ""},
      {"unknown scheme", "htp://user:s3cret{at}",
       "unsupported proxy scheme \"htp\"" + unsupported},
      {"ftp", "ftp://user:s3cret{at}",
       "unsupported proxy scheme \"ftp\"" + unsupported},
      {"garbage after the port", "http://user:s3cret{at}x",
       "invalid proxy URL: Port number was not a decimal number between 0 and "
       "65535"},
      {"blank inside", "http://user:s3 cret{at}",
       "invalid proxy URL: Bad password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreshTelegram();
    std::string value = c.value;
    value.replace(value.find("{at}"), 4, "@" + ProxyAuthority());
    // The note server is reached directly: only the Telegram connection
    // would use the proxy.
    BotProcess& bot = StartBot({.dotenv = DotEnv(notes_->address()),
                                .env = With({{"HTTPS_PROXY", value}})});
    if (c.cause.empty()) {
      ASSERT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
      EXPECT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
      EXPECT_TRUE(Has(telegram_->proxy().authorities(), kTelegram));
      bot.Kill();
    } else {
      EXPECT_EQ(bot.WaitExit(seconds(20)), 2);
      const std::string err = bot.Stderr();
      EXPECT_TRUE(err.starts_with(
          "panic: unusable proxy in HTTPS_PROXY: " + c.cause + "\n"))
          << err;
    }
    const std::string err = bot.Stderr();
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_EQ(err.find("cret"), std::string::npos) << err;
  }
}

// GRPC_VERBOSITY written in .env reaches gRPC, whose lines then join ours.
TEST_F(ProxyTest, GrpcVerbosityInDotEnvIsHonoured) {
  grpc_log_ = true;
  BotProcess& bot =
      StartBot({.dotenv = DotEnv(notes_->address()) + "GRPC_VERBOSITY=debug\n",
                .env = Environment()});
  ASSERT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
  EXPECT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  static const std::regex grpc_line(R"((^|\n)[DIE]\d{4} \d\d:\d\d:\d\d)");
  EXPECT_TRUE(std::regex_search(bot.Stderr(), grpc_line)) << bot.Stderr();
}

// A proxy restart closes the note server's connection while it is idle. The
// bot notices the close when it happens, so a text sent soon after (well
// within the five seconds of gRPC's backup poller) becomes a memo over a
// new connection instead of failing on the old one.
TEST_F(ProxyTest, ConnectionClosedWhileIdleIsNoticedBeforeTheNextCall) {
  StartBot({.dotenv = DotEnv(kNotes),
            .env = With({{"HTTPS_PROXY", telegram_->proxy_url()}})});
  ASSERT_TRUE(bots_.back()->WaitForStderr(kStarted)) << bots_.back()->Stderr();
  ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  for (int i = 0; i < 3; ++i) {
    const size_t tunnels = telegram_->proxy().authorities().size();
    telegram_->proxy().DropTunnels();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_TRUE(
        Say(1, "after a proxy restart").starts_with("Memo created with"))
        << bots_.back()->Stderr();
    // The memo went over a new tunnel (and the poller over another).
    std::vector<std::string> asked = telegram_->proxy().authorities();
    asked.erase(asked.begin(), asked.begin() + tunnels);
    EXPECT_TRUE(Has(asked, kNotes));
  }
  EXPECT_EQ(bots_.back()->Stderr().find("ERROR failed to create memo"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnwick::e2e
