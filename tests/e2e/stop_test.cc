// A stop by SIGTERM or SIGINT, run against the real binary: what the bot
// took is handled to the end and confirmed, so that across a stop and a
// restart each text becomes exactly one memo with exactly one reply; a stop
// with nothing to do is immediate; a second signal ends a drain at once.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "tests/e2e/end_to_end.h"

namespace tarnwick::e2e {
namespace {

using std::chrono::milliseconds;

constexpr char kMemoMethod[] = "/velnor.api.v1.MemoService/CreateMemo";

// An abstract datagram socket standing in for the service manager's
// notification socket.
class NotifySocket {
 public:
  NotifySocket() {
    name_ = "@tarnwick-stop-test-" + std::to_string(getpid());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name_.data() + 1, name_.size() - 1);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address),
                  offsetof(sockaddr_un, sun_path) + name_.size()) == 0;
  }
  ~NotifySocket() { close(fd_); }

  bool bound() const { return bound_; }
  const std::string& name() const { return name_; }

  // The datagrams that arrive within `limit` of each other.
  std::vector<std::string> Received(milliseconds limit) {
    std::vector<std::string> got;
    pollfd ready{fd_, POLLIN, 0};
    while (poll(&ready, 1, static_cast<int>(limit.count())) == 1) {
      char buffer[256];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0) break;
      got.emplace_back(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};

class StopTest : public EndToEndTest {
 protected:
  // Makes every CreateMemo take `delay`, as a busy note server does.
  void SlowNoteServer(milliseconds delay) {
    notes_->SetFaultHook([delay](const FakeNoteServer::Call& call)
                             -> std::optional<grpc::Status> {
      if (call.method == kMemoMethod) std::this_thread::sleep_for(delay);
      return std::nullopt;
    });
  }

  // Queues `count` texts "text <i>" from user 1 in one batch.
  void Burst(int count) {
    std::vector<nlohmann::json> texts;
    for (int i = 0; i < count; ++i) {
      texts.push_back(
          FakeTelegram::TextUpdate(1, 1, "text " + std::to_string(i)));
    }
    telegram_->AddUpdates(std::move(texts));
  }
};

// A stop in the middle of a burst handles the rest, confirms it, and ends
// as SIGTERM would; the bot started again finds nothing to redo, so each
// text is one memo and one reply.
TEST_F(StopTest, BurstIsHandledOnceAcrossAStopAndARestart) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  std::map<std::string, std::string> env = Environment();
  env["NOTIFY_SOCKET"] = manager.name();
  BotProcess& first =
      StartBot({.dotenv = DotEnv(notes_->address()), .env = env});
  ASSERT_TRUE(first.WaitForStderr(kStarted)) << first.Stderr();
  EXPECT_EQ(manager.Received(milliseconds(2000)),
            std::vector<std::string>{"READY=1"});
  ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");

  constexpr int kTexts = 20;
  SlowNoteServer(milliseconds(250));
  Burst(kTexts);
  ASSERT_TRUE(telegram_->WaitForReplies(1 + 3, seconds(30)));
  kill(first.pid(), SIGTERM);
  EXPECT_EQ(first.WaitEndSignal(seconds(60)), SIGTERM) << first.Stderr();
  EXPECT_EQ(manager.Received(milliseconds(500)),
            std::vector<std::string>{"STOPPING=1"});
  EXPECT_EQ(first.Stderr().find("stopped with updates unhandled"),
            std::string::npos)
      << first.Stderr();
  // Everything handled was let go of by the time the bot ended.
  EXPECT_EQ(telegram_->confirmed(), 1 + kTexts);

  // Bindings live in memory only, so the user binds again.
  notes_->SetFaultHook(nullptr);
  StartServing(notes_->address());
  ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  ASSERT_EQ(Say(1, "after the restart").rfind("Memo created with ", 0), 0u);

  std::map<std::string, int> memos_per_text;
  std::map<std::string, std::string> text_of_memo;
  for (const FakeNoteServer::Call& call : notes_->calls()) {
    if (call.method != kMemoMethod) continue;
    ASSERT_FALSE(call.memo.empty()) << call.content;
    ++memos_per_text[call.content];
    text_of_memo["Memo created with " + call.memo] = call.content;
  }
  std::map<std::string, int> replies_per_text;
  for (const FakeTelegram::Reply& reply : telegram_->replies()) {
    if (reply.text.starts_with("Memo created with ")) {
      ++replies_per_text[text_of_memo[reply.text]];
    }
  }
  ASSERT_EQ(memos_per_text.size(), kTexts + 1u);
  for (int i = 0; i < kTexts; ++i) {
    const std::string text = "text " + std::to_string(i);
    EXPECT_EQ(memos_per_text[text], 1) << text;
    EXPECT_EQ(replies_per_text[text], 1) << text;
  }
  EXPECT_EQ(replies_per_text["after the restart"], 1);
}

// With nothing queued, a stop ends the long poll at once. A last poll that
// waits for nothing follows only when an update was handled since the last
// answered poll, as the one held open does not show that Telegram let go.
TEST_F(StopTest, IdleStopIsImmediate) {
  struct Case {
    int signo;
    bool handled_one;
  };
  for (const Case& c : {Case{SIGTERM, false}, Case{SIGINT, false},
                        Case{SIGTERM, true}, Case{SIGINT, true}}) {
    SCOPED_TRACE(testing::Message() << c.signo << " " << c.handled_one);
    const size_t before = telegram_->polls().size();
    BotProcess& bot = StartServing(notes_->address());
    if (c.handled_one) {
      ASSERT_EQ(Say(1, "hello"),
                "Please start the bot with /start <access_token>");
    }
    // The poll now held open: the first, or the one after the text.
    ASSERT_TRUE(
        telegram_->WaitForPolls(before + (c.handled_one ? 2 : 1), seconds(20)));
    kill(bot.pid(), c.signo);
    // The long poll would hold for 59 s.
    EXPECT_EQ(bot.WaitEndSignal(seconds(5)), c.signo) << bot.Stderr();
    const std::vector<FakeTelegram::Poll> all = telegram_->polls();
    size_t last_polls = 0;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].fields.back() == "timeout=0") ++last_polls;
    }
    EXPECT_EQ(last_polls, c.handled_one ? 1u : 0u);
    EXPECT_EQ(telegram_->confirmed(),
              static_cast<int64_t>(telegram_->served_at().size()));
  }
}

// A stop while getMe waits for its answer ends the start-up at once, as the
// signal would, and the bot never says it started nor serves.
TEST_F(StopTest, AStopDuringStartUpCutsGetMeShort) {
  NotifySocket manager;
  ASSERT_TRUE(manager.bound());
  std::atomic<bool> asked{false};
  telegram_->SetFaultHook(
      [&asked](
          std::string_view method,
          const fakes::HttpRequest& r) -> std::optional<fakes::HttpResponse> {
        if (method != "getMe") return std::nullopt;
        asked = true;
        // Held until the bot hangs up or the fake stops.
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait_for(lock, r.server_stopping, seconds(4), [] { return false; });
        return std::nullopt;
      });
  std::map<std::string, std::string> env = Environment();
  env["NOTIFY_SOCKET"] = manager.name();
  BotProcess& bot = StartBot({.dotenv = DotEnv(notes_->address()), .env = env});
  for (int i = 0; i < 400 && !asked.load(); ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_TRUE(asked.load());
  kill(bot.pid(), SIGTERM);
  EXPECT_EQ(bot.WaitEndSignal(seconds(2)), SIGTERM) << bot.Stderr();
  std::this_thread::sleep_for(seconds(4));
  EXPECT_EQ(bot.Stderr().find(kStarted), std::string::npos) << bot.Stderr();
  EXPECT_EQ(manager.Received(milliseconds(100)), std::vector<std::string>{});
  EXPECT_TRUE(telegram_->polls().empty());
}

// A second signal ends a drain at once, as that signal would.
TEST_F(StopTest, SecondSignalEndsTheDrain) {
  BotProcess& bot = StartServing(notes_->address());
  ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  SlowNoteServer(milliseconds(1000));
  Burst(20);
  ASSERT_TRUE(telegram_->WaitForReplies(1 + 1, seconds(30)));
  kill(bot.pid(), SIGTERM);
  std::this_thread::sleep_for(milliseconds(300));
  kill(bot.pid(), SIGINT);
  EXPECT_EQ(bot.WaitEndSignal(seconds(5)), SIGINT) << bot.Stderr();
  EXPECT_LT(telegram_->replies().size(), 1 + 20u);
}

}  // namespace
}  // namespace tarnwick::e2e
