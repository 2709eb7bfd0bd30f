// OUTBOX against the real binary: a note server stopped and started again
// while users write. Texts wait instead of failing, each chat whose update
// is held is told once, and everything is saved in order, with its sender's
// token, once the server is back; a stop during the outage leaves the text
// to the next run, which saves it once.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/end_to_end.h"
#include "tests/e2e/messages.h"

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

  BotProcess& Serve(bool outbox = true, const std::string& lines = "") {
    BotProcess& bot = StartBot(
        {.dotenv = DotEnv(notes_->address()) + "BINDINGS_DB=" + dir_ +
                   "/state.db\n" + (outbox ? "OUTBOX=true\n" : "") + lines,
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
  // Each chat with a text waiting is told once; retries go on (1 s, 2 s,
  // 4 s...) without another word to anyone.
  std::this_thread::sleep_for(seconds(4));
  EXPECT_EQ(RepliesFrom(before),
            (std::vector<std::string>{std::string("1: ") + kHeld,
                                      std::string("2: ") + kHeld}));
  EXPECT_EQ(Memos().size(), 0u);

  ASSERT_TRUE(notes_->Restart());
  ASSERT_TRUE(telegram_->WaitForReplies(before + 5, seconds(30)))
      << bot.Stderr();
  EXPECT_EQ(Memos(), (std::vector<std::string>{"Bearer tok-alice a1",
                                               "Bearer tok bob b1",
                                               "Bearer tok-alice a2"}));
  const std::vector<std::string> replies = RepliesFrom(before);
  ASSERT_EQ(replies.size(), 5u);
  EXPECT_TRUE(replies[2].starts_with("1: Memo created with memos/"));
  EXPECT_TRUE(replies[3].starts_with("2: Memo created with memos/"));
  EXPECT_TRUE(replies[4].starts_with("1: Memo created with memos/"));
  EXPECT_TRUE(
      bot.WaitForStderr("INFO note server reachable again held=3 "
                        "seconds="))
      << bot.Stderr();
  EXPECT_EQ(bot.Stderr().find("Failed to create memo"), std::string::npos);
  EXPECT_EQ(bot.Stderr().find("failed to create memo"), std::string::npos)
      << bot.Stderr();

  // A later outage tells the chat again, once.
  notes_->Stop();
  telegram_->AddText(1, 1, "a3");
  ASSERT_TRUE(telegram_->WaitForReplies(before + 6, seconds(20)));
  EXPECT_EQ(RepliesFrom(before + 5),
            (std::vector<std::string>{std::string("1: ") + kHeld}));
  ASSERT_TRUE(notes_->Restart());
  ASSERT_TRUE(telegram_->WaitForReplies(before + 7, seconds(30)));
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

// With COMMENTS, a reply taken during the outage waits as a text does, and
// becomes a comment on its memo once the server is back.
TEST_F(OutboxTest, AReplyWaitsAndBecomesACommentOnItsMemo) {
  BotProcess& bot = Serve(true, "COMMENTS=true\n");
  ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  const nlohmann::json root = messages::Text(1, 10, "root");
  size_t before = telegram_->replies().size();
  telegram_->AddUpdate({{"message", root}});
  ASSERT_TRUE(telegram_->WaitForReplies(before + 1, seconds(20)));
  ASSERT_EQ(RepliesFrom(before),
            (std::vector<std::string>{"1: Memo created with memos/1"}));

  notes_->Stop();
  before = telegram_->replies().size();
  nlohmann::json reply = messages::Text(1, 11, "and bread");
  reply["reply_to_message"] = root;
  telegram_->AddUpdate({{"message", reply}});
  ASSERT_TRUE(telegram_->WaitForReplies(before + 1, seconds(20)));
  ASSERT_TRUE(notes_->Restart());
  ASSERT_TRUE(telegram_->WaitForReplies(before + 2, seconds(30)))
      << bot.Stderr();
  EXPECT_EQ(RepliesFrom(before),
            (std::vector<std::string>{std::string("1: ") + kHeld,
                                      "1: Comment added to memos/2"}));
  const std::vector<FakeNoteServer::Call> calls = notes_->calls();
  const auto comment =
      std::ranges::find_if(calls, [](const FakeNoteServer::Call& call) {
        return call.method == "/velnor.api.v1.MemoService/CreateMemoComment" &&
               !call.memo.empty();
      });
  ASSERT_NE(comment, calls.end());
  EXPECT_EQ(comment->parent, "memos/1");
  EXPECT_EQ(comment->content, "and bread");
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

// A server that answers everything but one text (a proxy that refuses its
// body) is no outage: the text gets its failure reply within two minutes,
// the texts behind it are saved, nobody hears of an outage, and a restart
// does not try the text again.
TEST_F(OutboxTest, OneRefusedTextIsNoOutage) {
  notes_->SetFaultHook(
      [](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        if (call.method == kMemoMethod && call.content == "refused body") {
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "busy");
        }
        return std::nullopt;
      });
  {
    BotProcess& bot = Serve();
    ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
    ASSERT_EQ(Say(2, "/start tok bob"), "Hello Bob!");
    const size_t before = telegram_->replies().size();
    telegram_->AddText(1, 1, "refused body");
    telegram_->AddText(2, 2, "behind it");
    ASSERT_TRUE(telegram_->WaitForReplies(before + 2, seconds(120)))
        << bot.Stderr();
    const std::vector<std::string> replies = RepliesFrom(before);
    EXPECT_EQ(replies[0], "1: Failed to create memo");
    EXPECT_TRUE(replies[1].starts_with("2: Memo created with memos/"))
        << replies[1];
    EXPECT_EQ(Memos(), (std::vector<std::string>{"Bearer tok bob behind it"}));
    EXPECT_NE(bot.Stderr().find("ERROR failed to create memo err="),
              std::string::npos);
    EXPECT_EQ(bot.Stderr().find("unreachable"), std::string::npos)
        << bot.Stderr();
    kill(bot.pid(), SIGTERM);
    EXPECT_EQ(bot.WaitEndSignal(seconds(10)), SIGTERM) << bot.Stderr();
  }
  const size_t calls = notes_->calls().size();
  BotProcess& bot = Serve();
  EXPECT_EQ(Say(2, "next"), "Memo created with memos/2");
  const std::vector<FakeNoteServer::Call> all = notes_->calls();
  for (size_t i = calls; i < all.size(); ++i) {
    EXPECT_NE(all[i].content, "refused body");
  }
  EXPECT_EQ(bot.Stderr().find("unreachable"), std::string::npos);
}

// Through an outage, every chat whose text waits is told once, soon after
// its text is taken, not only the chat whose text is being retried.
TEST_F(OutboxTest, EveryChatThatWaitsIsTold) {
  BotProcess& bot = Serve();
  constexpr int kChats = 20;
  for (int user = 1; user <= kChats; ++user) {
    ASSERT_EQ(Say(user, "/start tok-alice"), "Hello Alice!");
  }
  const size_t before = telegram_->replies().size();
  notes_->Stop();
  telegram_->AddText(1, 1, "first");
  ASSERT_TRUE(bot.WaitForStderr("ERROR note server unreachable"));
  for (int round = 0; round < 2; ++round) {
    for (int user = 1; user <= kChats; ++user) {
      telegram_->AddText(user, user, "text " + std::to_string(round));
    }
  }
  ASSERT_TRUE(telegram_->WaitForReplies(before + kChats, seconds(20)));
  std::this_thread::sleep_for(seconds(3));
  std::map<std::string, int> told;
  for (const std::string& reply : RepliesFrom(before)) {
    EXPECT_TRUE(reply.ends_with(std::string(": ") + kHeld)) << reply;
    ++told[reply.substr(0, reply.find(':'))];
  }
  EXPECT_EQ(told.size(), static_cast<size_t>(kChats));
  for (const auto& [chat, times] : told) EXPECT_EQ(times, 1) << chat;
  ASSERT_TRUE(notes_->Restart());
  ASSERT_TRUE(
      telegram_->WaitForReplies(before + kChats + 2 * kChats + 1, seconds(60)))
      << bot.Stderr();
}

// After an outage long enough for gRPC's own reconnect back-off to grow to
// its two minutes, the first try that reaches the server that is back comes
// within the bot's own longest wait (a minute), and the text is saved.
TEST_F(OutboxTest, BackPromptlyAfterALongOutage) {
  BotProcess& bot = Serve();
  ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  const size_t before = telegram_->replies().size();
  notes_->Stop();
  telegram_->AddText(1, 1, "waited");
  ASSERT_TRUE(telegram_->WaitForReplies(before + 1, seconds(20)));
  std::this_thread::sleep_for(seconds(125));
  ASSERT_TRUE(notes_->Restart());
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(telegram_->WaitForReplies(before + 2, seconds(180)))
      << bot.Stderr();
  const auto took = std::chrono::duration_cast<seconds>(
      std::chrono::steady_clock::now() - back);
  EXPECT_LE(took.count(), 70) << bot.Stderr();
  EXPECT_TRUE(RepliesFrom(before)[1].starts_with("1: Memo created with "));
}

}  // namespace
}  // namespace tarnwick::e2e
