// The bot's two peers behind proxies: both follow the one proxy policy of
// the process, authenticate to a proxy alike, and a proxy that the note
// server's connection cannot use stops start-up instead of being bypassed.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>

#include "tests/e2e/end_to_end.h"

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

}  // namespace
}  // namespace tarnwick::e2e
