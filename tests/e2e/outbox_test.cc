// OUTBOX against the real binary: a note server stopped and started again
// while users write. Texts wait instead of failing, each chat whose update
// is held is told once, and everything is saved in order, with its sender's
// token, once the server is back; a stop during the outage leaves the text
// to the next run, which saves it once.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/end_to_end.h"

namespace tarnwick::e2e {
namespace {

using std::chrono::milliseconds;

constexpr char kMemoMethod[] = "/velnor.api.v1.MemoService/CreateMemo";
constexpr char kHeld[] =
    "The note server cannot be reached now. Your messages are kept and will "
    "be saved when it is back.";

class OutboxTest : public EndToEndTest {
 protected:
  void SetUp() override {
    EndToEndTest::SetUp();
    char dir[] = "/tmp/tarnwick-outbox-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    EndToEndTest::TearDown();
    std::filesystem::remove_all(dir_);
  }

  BotProcess& Serve(bool outbox = true) {
    BotProcess& bot =
        StartBot({.dotenv = DotEnv(notes_->address()) + "BINDINGS_DB=" + dir_ +
                            "/state.db\n" + (outbox ? "OUTBOX=true\n" : ""),
                  .env = Environment()});
    EXPECT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
    return bot;
  }

  // The replies from `from` on, as "chat: text".
  std::vector<std::string> RepliesFrom(size_t from) const {
    std::vector<std::string> out;
    const std::vector<FakeTelegram::Reply> replies = telegram_->replies();
    for (size_t i = from; i < replies.size(); ++i) {
      out.push_back(replies[i].chat_id + ": " + replies[i].text);
    }
    return out;
  }

  // The CreateMemo calls that made a memo, as "token content".
  std::vector<std::string> Memos() const {
    std::vector<std::string> out;
    for (const FakeNoteServer::Call& call : notes_->calls()) {
      if (call.method != kMemoMethod || call.memo.empty()) continue;
      const auto auth = call.metadata.find("authorization");
      out.push_back((auth == call.metadata.end() ? "" : auth->second) + " " +
                    call.content);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(OutboxTest, TextsWaitWhileTheServerIsDownAndAreSavedInOrder) {
  BotProcess& bot = Serve();
  ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  ASSERT_EQ(Say(2, "/start tok bob"), "Hello Bob!");
  const size_t before = telegram_->replies().size();
  notes_->Stop();
  telegram_->AddText(1, 1, "a1");
  telegram_->AddText(2, 2, "b1");
  telegram_->AddText(1, 1, "a2");
  ASSERT_TRUE(telegram_->WaitForReplies(before + 1, seconds(20)));
  EXPECT_TRUE(
      bot.WaitForStderr("ERROR note server unreachable, holding "
                        "updates err="))
      << bot.Stderr();
  // Retries go on (1 s, 2 s, 4 s...) without another word to anyone.
  std::this_thread::sleep_for(seconds(4));
  EXPECT_EQ(RepliesFrom(before),
            (std::vector<std::string>{std::string("1: ") + kHeld}));
  EXPECT_EQ(Memos().size(), 0u);

  ASSERT_TRUE(notes_->Restart());
  ASSERT_TRUE(telegram_->WaitForReplies(before + 4, seconds(30)))
      << bot.Stderr();
  EXPECT_EQ(Memos(), (std::vector<std::string>{"Bearer tok-alice a1",
                                               "Bearer tok bob b1",
                                               "Bearer tok-alice a2"}));
  const std::vector<std::string> replies = RepliesFrom(before);
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_TRUE(replies[1].starts_with("1: Memo created with memos/"));
  EXPECT_TRUE(replies[2].starts_with("2: Memo created with memos/"));
  EXPECT_TRUE(replies[3].starts_with("1: Memo created with memos/"));
  EXPECT_TRUE(
      bot.WaitForStderr("INFO note server reachable again held=3 "
                        "seconds="))
      << bot.Stderr();
  EXPECT_EQ(bot.Stderr().find("Failed to create memo"), std::string::npos);
  EXPECT_EQ(bot.Stderr().find("failed to create memo"), std::string::npos);

  // A later outage tells the chat again, once.
  notes_->Stop();
  telegram_->AddText(1, 1, "a3");
  ASSERT_TRUE(telegram_->WaitForReplies(before + 5, seconds(20)));
  EXPECT_EQ(RepliesFrom(before + 4),
            (std::vector<std::string>{std::string("1: ") + kHeld}));
  ASSERT_TRUE(notes_->Restart());
  ASSERT_TRUE(telegram_->WaitForReplies(before + 6, seconds(30)));
  EXPECT_EQ(Memos().back(), "Bearer tok-alice a3");
}

// A stop during the outage does not wait out the drain: the text is left
// in the state file, unanswered, and the next run saves it once.
TEST_F(OutboxTest, AStopDuringTheOutageLeavesTheTextToTheNextRun) {
  {
    BotProcess& bot = Serve();
    ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
    notes_->Stop();
    const size_t before = telegram_->replies().size();
    telegram_->AddText(1, 1, "kept");
    ASSERT_TRUE(telegram_->WaitForReplies(before + 1, seconds(20)));
    kill(bot.pid(), SIGTERM);
    EXPECT_EQ(bot.WaitEndSignal(seconds(10)), SIGTERM) << bot.Stderr();
    EXPECT_NE(bot.Stderr().find("ERROR stopped with updates unhandled "
                                "count=1 kept=1 lost=0"),
              std::string::npos)
        << bot.Stderr();
    EXPECT_EQ(RepliesFrom(before),
              (std::vector<std::string>{std::string("1: ") + kHeld}));
  }
  // Started while the server is still down, the run holds it again.
  const size_t before = telegram_->replies().size();
  BotProcess& bot = Serve();
  ASSERT_TRUE(telegram_->WaitForReplies(before + 1, seconds(20)));
  EXPECT_EQ(RepliesFrom(before),
            (std::vector<std::string>{std::string("1: ") + kHeld}));
  ASSERT_TRUE(notes_->Restart());
  ASSERT_TRUE(telegram_->WaitForReplies(before + 2, seconds(30)))
      << bot.Stderr();
  EXPECT_TRUE(RepliesFrom(before)[1].starts_with("1: Memo created with "));
  EXPECT_EQ(Memos(), (std::vector<std::string>{"Bearer tok-alice kept"}));
}

// A /start waits too, not taken for a refused token; an answer of the
// server, even an error, is not held; without OUTBOX an unreachable server
// fails the text as before.
TEST_F(OutboxTest, StartWaitsAndAnswersAreNotHeld) {
  {
    BotProcess& bot = Serve();
    notes_->Stop();
    const size_t before = telegram_->replies().size();
    telegram_->AddText(3, 3, "/start tok-alice");
    ASSERT_TRUE(telegram_->WaitForReplies(before + 1, seconds(20)));
    ASSERT_TRUE(notes_->Restart());
    ASSERT_TRUE(telegram_->WaitForReplies(before + 2, seconds(30)));
    EXPECT_EQ(RepliesFrom(before),
              (std::vector<std::string>{std::string("3: ") + kHeld,
                                        "3: Hello Alice!"}));

    notes_->SetFaultHook(
        [](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
          if (call.content == "refused") {
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no");
          }
          return std::nullopt;
        });
    EXPECT_EQ(Say(3, "refused"), "Failed to create memo");
    EXPECT_EQ(Say(3, "/start wrong-token"), "Invalid access token");
    kill(bot.pid(), SIGTERM);
    EXPECT_EQ(bot.WaitEndSignal(seconds(10)), SIGTERM) << bot.Stderr();
  }
  BotProcess& plain = Serve(/*outbox=*/false);
  notes_->Stop();
  EXPECT_EQ(Say(3, "down"), "Failed to create memo");
  EXPECT_EQ(plain.Stderr().find("holding"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::e2e
