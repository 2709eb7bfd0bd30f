#include "tests/sandbox/sandbox.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <utility>

namespace tarnwick::sandbox {
namespace {

// A made-up bot token: the fake Bot API accepts only this one, and it is no
// real bot's.
constexpr char kBotToken[] = "1:sandbox-bot-token";
// The person's Telegram user ID, which is also their private chat's ID.
constexpr int64_t kUser = 1001;

constexpr auto kStartLimit = std::chrono::seconds(20);
constexpr auto kReplyLimit = std::chrono::seconds(20);
constexpr char kCreateMemo[] = "/velnor.api.v1.MemoService/CreateMemo";

}  // namespace

Result<std::unique_ptr<Sandbox>> Sandbox::Start(std::string binary) {
  std::unique_ptr<Sandbox> s(new Sandbox);
  auto ca = fakes::TestCa::Create();
  if (!ca) return Fail(Error::Wrap("create test CA", ca.error()));
  s->ca_ = std::move(*ca);
  auto telegram = fakes::FakeTelegram::Start(kBotToken, *s->ca_);
  if (!telegram) {
    return Fail(Error::Wrap("start fake Bot API", telegram.error()));
  }
  s->telegram_ = std::move(*telegram);
  auto notes = fakes::FakeNoteServer::Start({{kDemoToken, kDemoNickname}});
  if (!notes) return Fail(Error::Wrap("start note server", notes.error()));
  s->notes_ = std::move(*notes);

  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", s->telegram_->proxy_url()},
      {"SSL_CERT_FILE", s->ca_->ca_file()}};
  // The log shows local time as the person's own shell would.
  if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
  s->bot_ = std::make_unique<e2e::BotProcess>(
      // The bot runs in a working directory of its own.
      e2e::BotProcess::Options{.binary = std::filesystem::absolute(binary),
                               .dotenv = "SERVER_ADDR=" + s->notes_->address() +
                                         "\nBOT_TOKEN=" + kBotToken + "\n",
                               .env = std::move(env)});
  if (!s->bot_->WaitForStderr("INFO tarnwick started", kStartLimit)) {
    return Fail("the bot at " + binary + " did not start serving; it wrote:\n" +
                s->bot_->Stderr());
  }
  return s;
}

Sandbox::~Sandbox() = default;

std::optional<std::string> Sandbox::Say(std::string_view text) {
  const size_t before = telegram_->replies().size();
  telegram_->AddText(kUser, kUser, text);
  const auto deadline = std::chrono::steady_clock::now() + kReplyLimit;
  while (
      !telegram_->WaitForReplies(before + 1, std::chrono::milliseconds(100))) {
    if (!BotRunning() || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
  }
  return telegram_->replies().at(before).text;
}

std::vector<Sandbox::Memo> Sandbox::Memos() const {
  std::vector<Memo> memos;
  for (const fakes::FakeNoteServer::Call& call : notes_->calls()) {
    if (call.method == kCreateMemo && !call.memo.empty()) {
      memos.push_back({call.memo, call.content});
    }
  }
  return memos;
}

std::vector<std::string> Sandbox::TakeLogLines() {
  std::lock_guard lock(log_mu_);
  const std::string err = bot_->Stderr();
  std::vector<std::string> lines;
  size_t end;
  while ((end = err.find('\n', log_taken_)) != std::string::npos) {
    lines.push_back(err.substr(log_taken_, end - log_taken_));
    log_taken_ = end + 1;
  }
  return lines;
}

bool Sandbox::BotRunning() {
  // WaitExit answers nothing both while the process runs and after a signal
  // ended it; a reaped process no longer exists for kill.
  return !bot_->WaitExit(std::chrono::milliseconds(0)) &&
         kill(bot_->pid(), 0) == 0;
}

}  // namespace tarnwick::sandbox
