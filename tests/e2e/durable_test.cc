// What survives what, with the state file, run against the real binary: a
// burst of texts from a bound user, the bot ended in the ways a server ends
// a process (SIGKILL at a random moment, SIGTERM then SIGKILL 10 s later as
// a container runtime does, a backlog longer than the drain, a second
// signal that cuts the drain, a note server that hangs while the bot
// drains, a poll and a confirmation that fail), then started again on the
// same file and the same Telegram. Every text is saved and answered; none
// twice, but the one that a process ended at once found in hand.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "state/test_files.h"
#include "tests/e2e/end_to_end.h"
#include "tests/fakes/multipart.h"

namespace tarnwick::e2e {
namespace {

using std::chrono::milliseconds;

constexpr char kMemoMethod[] = "/velnor.api.v1.MemoService/CreateMemo";
// Runs the bot some ten times slower, as a small board would.
#if defined(__aarch64__)
constexpr char kSlowLauncher[] = "/usr/bin/qemu-aarch64-static";
#else
constexpr char kSlowLauncher[] = "/usr/bin/qemu-x86_64-static";
#endif

class DurableTest : public EndToEndTest {
 protected:
  std::string DotEnvWith(const std::string& db) const {
    return DotEnv(notes_->address()) + "BINDINGS_DB=" + db + "\n" +
           (getenv("EXTRA") ? std::string(getenv("EXTRA")) : std::string());
  }

  BotProcess& Serve(const std::string& db, std::string launcher = {}) {
    BotProcess& bot = StartBot({.dotenv = DotEnvWith(db),
                                .env = Environment(),
                                .launcher = std::move(launcher)});
    EXPECT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
    return bot;
  }

  // Makes every CreateMemo take `delay`.
  void SlowNoteServer(milliseconds delay) {
    notes_->SetFaultHook([delay](const FakeNoteServer::Call& call)
                             -> std::optional<grpc::Status> {
      if (call.method == kMemoMethod) std::this_thread::sleep_for(delay);
      return std::nullopt;
    });
  }

  // Memos made of each text "<prefix><i>", and replies naming them.
  struct Tally {
    std::map<std::string, int> memos;
    std::map<std::string, int> replies;
  };
  Tally Tallied(const std::string& prefix) const {
    Tally tally;
    std::map<std::string, std::string> text_of;
    for (const FakeNoteServer::Call& call : notes_->calls()) {
      if (call.method != kMemoMethod || call.memo.empty() ||
          !call.content.starts_with(prefix)) {
        continue;
      }
      ++tally.memos[call.content];
      text_of["Memo created with " + call.memo] = call.content;
    }
    for (const FakeTelegram::Reply& reply : telegram_->replies()) {
      if (const auto it = text_of.find(reply.text); it != text_of.end()) {
        ++tally.replies[it->second];
      }
    }
    return tally;
  }
};

struct Case {
  std::string name;
  milliseconds delay;  // of each CreateMemo
  int texts;
  // Prepares the burst's round, before the texts are sent.
  std::function<void(int64_t first_id)> before;
  // Ends the first bot once the burst is under way.
  std::function<void(BotProcess&)> end;
  // Whether the process ends at once, as by a kill, so that the text in
  // hand may be saved twice (and answered once, if the end came before its
  // reply).
  bool killed;
};

TEST_F(DurableTest, NothingTakenIsLostWhateverEndsTheProcess) {
  std::mt19937 random(std::random_device{}());
  // Waits for the bot to have sent `n` replies since the round began.
  size_t round_start = 0;
  const auto after_replies = [&](size_t n) {
    ASSERT_TRUE(telegram_->WaitForReplies(round_start + n, seconds(30)));
  };
  const Case cases[] = {
      {"SIGKILL at a random moment", milliseconds(20), 80, nullptr,
       [&](BotProcess& bot) {
         after_replies(1 +
                       std::uniform_int_distribution<size_t>(1, 60)(random));
         std::this_thread::sleep_for(
             milliseconds(std::uniform_int_distribution<int>(0, 20)(random)));
         bot.Kill();
       },
       true},
      {"SIGTERM, then SIGKILL 10 s later", milliseconds(250), 60, nullptr,
       [&](BotProcess& bot) {
         after_replies(1 + 3);
         kill(bot.pid(), SIGTERM);
         EXPECT_EQ(bot.WaitEndSignal(seconds(10)), std::nullopt);
         bot.Kill();
       },
       true},
      {"a backlog longer than the drain", milliseconds(1100), 60, nullptr,
       [&](BotProcess& bot) {
         after_replies(1 + 2);
         kill(bot.pid(), SIGTERM);
         EXPECT_EQ(bot.WaitEndSignal(seconds(75)), SIGTERM);
         // The call that the drain's end cut counts as unhandled, and all
         // that is left is kept.
         const std::string err = bot.Stderr();
         const size_t at =
             err.find("ERROR stopped with updates unhandled count=");
         ASSERT_NE(at, std::string::npos) << err;
         const std::string line = err.substr(at, err.find('\n', at) - at);
         const std::string count = line.substr(
             line.find("count=") + 6,
             line.find(' ', line.find("count=")) - line.find("count=") - 6);
         EXPECT_NE(line.find(" kept=" + count + " lost=0"), std::string::npos)
             << line;
       },
       false},
      {"a second signal 1 s into the drain", milliseconds(200), 60, nullptr,
       [&](BotProcess& bot) {
         after_replies(1 + 3);
         kill(bot.pid(), SIGTERM);
         std::this_thread::sleep_for(seconds(1));
         kill(bot.pid(), SIGTERM);
         EXPECT_EQ(bot.WaitEndSignal(seconds(5)), SIGTERM);
       },
       true},
      {"a note server that hangs during the drain", milliseconds(0), 20,
       nullptr,
       [&](BotProcess& bot) {
         auto hung = std::make_shared<std::atomic<bool>>(true);
         after_replies(1 + 3);
         notes_->SetFaultHook([hung](const FakeNoteServer::Call& call)
                                  -> std::optional<grpc::Status> {
           if (call.method != kMemoMethod) return std::nullopt;
           while (hung->load()) std::this_thread::sleep_for(milliseconds(10));
           return grpc::Status(grpc::StatusCode::UNAVAILABLE, "hung");
         });
         kill(bot.pid(), SIGTERM);
         std::this_thread::sleep_for(seconds(1));
         kill(bot.pid(), SIGINT);
         EXPECT_EQ(bot.WaitEndSignal(seconds(5)), SIGINT);
         hung->store(false);
         notes_->SetFaultHook(nullptr);
       },
       false},
      {"a poll and the confirmation that fail", milliseconds(20), 30,
       [&](int64_t first_id) {
         // Telegram fails every poll that would let go of the burst, before
         // applying it.
         telegram_->SetFaultHook([first_id](std::string_view method,
                                            const fakes::HttpRequest& r)
                                     -> std::optional<fakes::HttpResponse> {
           if (method != "getUpdates") return std::nullopt;
           const auto parts = fakes::ParseMultipart(
               r.Header("content-type").value_or(""), r.body);
           const bool lets_go =
               parts && std::ranges::any_of(*parts, [&](const auto& p) {
                 return p.name == "offset" && std::stoll(p.value) > first_id;
               });
           if (!lets_go) return std::nullopt;
           return fakes::HttpResponse{.status = 502,
                                      .body =
                                          R"({"ok":false,"error_code":502,)"
                                          R"("description":"Bad Gateway"})"};
         });
       },
       [&](BotProcess& bot) {
         after_replies(1 + 30);
         kill(bot.pid(), SIGTERM);
         EXPECT_EQ(bot.WaitEndSignal(seconds(10)), SIGTERM);
         EXPECT_TRUE(telegram_->confirmed() < telegram_->next_update_id() - 30);
         telegram_->SetFaultHook(nullptr);
       },
       false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state::testing::TempDir dir;
    const std::string db = dir.path() + "/state.db";
    const std::string prefix = "r" + std::to_string(++round) + " text ";
    BotProcess& first = Serve(db);
    round_start = telegram_->replies().size();
    ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
    SlowNoteServer(c.delay);
    if (c.before) c.before(telegram_->next_update_id());
    std::vector<nlohmann::json> burst;
    for (int i = 0; i < c.texts; ++i) {
      burst.push_back(
          FakeTelegram::TextUpdate(1, 1, prefix + std::to_string(i)));
    }
    telegram_->AddUpdates(std::move(burst));
    c.end(first);
    ASSERT_EQ(state::testing::RawSql(db, "PRAGMA integrity_check"), "ok");

    notes_->SetFaultHook(nullptr);
    BotProcess& second = Serve(db);
    // Handled in order: once the text sent now is answered, so is all that
    // the bot took before it, kept or delivered again.
    const std::string sentinel = prefix + "sentinel";
    telegram_->AddText(1, 1, sentinel);
    for (int i = 0; i < 1200 && !Tallied(sentinel).replies.contains(sentinel);
         ++i) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(Tallied(sentinel).replies.contains(sentinel));
    const Tally tally = Tallied(prefix);
    int twice = 0;
    for (int i = 0; i < c.texts; ++i) {
      const std::string text = prefix + std::to_string(i);
      const int memos = tally.memos.contains(text) ? tally.memos.at(text) : 0;
      const int replies =
          tally.replies.contains(text) ? tally.replies.at(text) : 0;
      EXPECT_GE(memos, 1) << text;
      EXPECT_GE(replies, 1) << text;
      EXPECT_LE(replies, memos) << text;
      if (memos > 1) ++twice;
    }
    EXPECT_LE(twice, c.killed ? 1 : 0);
    kill(second.pid(), SIGTERM);
    EXPECT_EQ(second.WaitEndSignal(seconds(10)), SIGTERM);
    EXPECT_EQ(second.Stderr().find("stopped with updates unhandled"),
              std::string::npos)
        << second.Stderr();
  }
}

// Telegram refuses every poll that would let go of anything; the lets
// through polls with an offset up to `first_id` (none let go of).
void RefuseConfirmations(FakeTelegram& telegram, int64_t first_id) {
  telegram.SetFaultHook([first_id](std::string_view method,
                                   const fakes::HttpRequest& r)
                            -> std::optional<fakes::HttpResponse> {
    if (method != "getUpdates") return std::nullopt;
    const auto parts =
        fakes::ParseMultipart(r.Header("content-type").value_or(""), r.body);
    const bool lets_go =
        parts && std::ranges::any_of(*parts, [&](const auto& p) {
          return p.name == "offset" && std::stoll(p.value) > first_id;
        });
    if (!lets_go) return std::nullopt;
    return fakes::HttpResponse{.status = 502,
                               .body = R"({"ok":false,"error_code":502,)"
                                       R"("description":"Bad Gateway"})"};
  });
}

// A restart after a kill that left Telegram holding two handled updates:
// the first batches of the new run mix them with new ones, which are each
// saved and answered.
class RedeliveryTest : public DurableTest {
 protected:
  // Three rounds, the bot run by `launcher` (empty: natively).
  void Rounds(const std::string& launcher) {
    std::mt19937 random(std::random_device{}());
    for (int round = 1; round <= 3; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const std::string prefix = "mix " + std::to_string(round) + " ";
      state::testing::TempDir dir;
      const std::string db = dir.path() + "/state.db";
      RefuseConfirmations(*telegram_, telegram_->next_update_id());
      const size_t start = telegram_->replies().size();
      telegram_->AddUpdates(
          {FakeTelegram::TextUpdate(1, 1, "/start tok-alice"),
           FakeTelegram::TextUpdate(1, 1, prefix + "before")});
      BotProcess& first = Serve(db, launcher);
      ASSERT_TRUE(telegram_->WaitForReplies(start + 2, seconds(30)));
      first.Kill();
      telegram_->SetFaultHook(nullptr);

      // The first round's texts wait before the bot starts, so that its
      // first batch holds them beside the two redelivered; later rounds'
      // come at a random moment of its first polls.
      const auto send = [&] {
        telegram_->AddText(1, 1, prefix + "text");
        telegram_->AddText(1, 1, prefix + "after");
      };
      if (round == 1) send();
      BotProcess& second = Serve(db, launcher);
      if (round > 1) {
        std::this_thread::sleep_for(
            milliseconds(std::uniform_int_distribution<int>(0, 300)(random)));
        send();
      }
      for (int t = 0;
           t < 600 &&
           !Tallied(prefix + "after").replies.contains(prefix + "after");
           ++t) {
        std::this_thread::sleep_for(milliseconds(50));
      }
      const Tally tally = Tallied(prefix);
      for (const char* text : {"before", "text", "after"}) {
        EXPECT_EQ(tally.replies.count(prefix + text), 1u) << text << "\n"
                                                          << second.Stderr();
      }
      kill(second.pid(), SIGTERM);
      EXPECT_EQ(second.WaitEndSignal(seconds(20)), SIGTERM);
    }
  }
};

TEST_F(RedeliveryTest, AMixedBatchLosesNone) { Rounds(""); }

// The same on a machine some ten times slower, as a small board is: the
// bot run under an emulator.
TEST_F(RedeliveryTest, AMixedBatchLosesNoneOnASlowMachine) {
#ifdef TARNWICK_SANITIZED
  GTEST_SKIP() << "a sanitized bot does not run under qemu-user";
#endif
  if (!std::filesystem::exists(kSlowLauncher)) {
    GTEST_SKIP() << kSlowLauncher << " is not installed (scripts/setup test)";
  }
  Rounds(kSlowLauncher);
}

}  // namespace
}  // namespace tarnwick::e2e
