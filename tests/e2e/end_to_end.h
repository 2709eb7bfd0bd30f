// EndToEndTest runs the built bot as a user starts it, against a fake
// Telegram Bot API over TLS behind a CONNECT proxy and a real gRPC note
// server on loopback. After each test it checks that every line the bot
// wrote is one of its own and that none holds the bot token.

#ifndef TARNWICK_TESTS_E2E_END_TO_END_H_
#define TARNWICK_TESTS_E2E_END_TO_END_H_

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/e2e/bot_process.h"
#include "tests/fakes/fake_note_server.h"
#include "tests/fakes/fake_telegram.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::e2e {

using fakes::FakeNoteServer;
using fakes::FakeTelegram;
using std::chrono::seconds;

inline constexpr char kBotToken[] = "123456:AAH-the-secret-bot-token";

// How often `needle` occurs in `haystack`, overlaps included.
inline size_t Count(std::string_view haystack, std::string_view needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}
inline constexpr char kStarted[] = "INFO tarnwick started";

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = fakes::TestCa::Create();
    ASSERT_TRUE(ca) << ca.error().text();
    ca_ = std::move(*ca);
    auto telegram = FakeTelegram::Start(kBotToken, *ca_);
    ASSERT_TRUE(telegram) << telegram.error().text();
    telegram_ = std::move(*telegram);
    auto notes = FakeNoteServer::Start({{"tok-alice", "Alice"},
                                        {"tok-alice-2", "Alice Two"},
                                        {"tok bob", "Bob"},
                                        {"tok-nameless", ""}});
    ASSERT_TRUE(notes) << notes.error().text();
    notes_ = std::move(*notes);
  }

  // Every line the bot wrote is one of its own, and none holds the token.
  void TearDown() override {
    for (const std::unique_ptr<BotProcess>& bot : bots_) {
      const std::string err = bot->Stderr();
      EXPECT_EQ(err.find("the-secret-bot-token"), std::string::npos) << err;
      EXPECT_EQ(err.find("123456:"), std::string::npos) << err;
      static const std::regex own_line(
          R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (INFO|ERROR|\[TGBOT\] \[ERROR\]) .*|panic: .*|tarnwick stopped before serving \(exit status 2\)|)");
      // What gRPC writes when asked to: "D0102 19:40:12.345678  1234
      // file.cc:12] ...".
      static const std::regex grpc_line(
          R"([DIE]\d{4} \d\d:\d\d:\d\d\.\d+ +\d+ \S+:\d+\] .*)");
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, own_line) ||
                    (grpc_log_ && std::regex_match(line, grpc_line)))
            << line;
      }
    }
  }

  std::map<std::string, std::string> Environment() const {
    return {{"HTTPS_PROXY", telegram_->proxy_url()},
            {"SSL_CERT_FILE", ca_->ca_file()}};
  }

  std::string DotEnv(std::string_view server_addr) const {
    return "SERVER_ADDR=" + std::string(server_addr) +
           "\nBOT_TOKEN=" + kBotToken + "\n";
  }

  BotProcess& StartBot(BotProcess::Options options) {
    options.binary = TARNWICK_BINARY;
    bots_.push_back(std::make_unique<BotProcess>(std::move(options)));
    return *bots_.back();
  }

  // A bot configured with `server_addr` that has logged "tarnwick started".
  BotProcess& StartServing(std::string_view server_addr) {
    BotProcess& bot =
        StartBot({.dotenv = DotEnv(server_addr), .env = Environment()});
    EXPECT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
    return bot;
  }

  // Sends `text` from `user` (in chat `chat`, the user's own by default) and
  // returns the reply that follows.
  std::string Say(int64_t user, std::string_view text, int64_t chat = 0) {
    const size_t before = telegram_->replies().size();
    telegram_->AddText(user, chat == 0 ? user : chat, text);
    if (!telegram_->WaitForReplies(before + 1, seconds(20)))
      return "<no reply>";
    return telegram_->replies()[before].text;
  }

  std::unique_ptr<fakes::TestCa> ca_;
  std::unique_ptr<FakeTelegram> telegram_;
  std::unique_ptr<FakeNoteServer> notes_;
  std::vector<std::unique_ptr<BotProcess>> bots_;
  // Set by a test whose bot is asked for gRPC's own log lines.
  bool grpc_log_ = false;
};

}  // namespace tarnwick::e2e

#endif  // TARNWICK_TESTS_E2E_END_TO_END_H_
