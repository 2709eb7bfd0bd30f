// The note-server connection on a path that dies in silence, run against the
// real binary in a network namespace of the test's own, where nftables drops
// every packet of the bot's current connection both ways while the ends
// still hold it open: the text waiting for its answer and a text sent after
// the path died are each answered "Failed to create memo" in time, and the
// next text goes through on a new connection. A live server that is merely
// slow is still waited for. Skips, saying why, where the machine gives the
// test no namespace of its own or no nftables.

#include <sched.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/e2e/end_to_end.h"
#include "tests/e2e/own_namespace.h"

namespace tarnwick::e2e {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kMemoMethod[] = "/velnor.api.v1.MemoService/CreateMemo";
// A dead path is noticed within a minute; the answer must come within two.
constexpr seconds kAnswerLimit{120};

// A network namespace of the test's own, with loopback up and nftables at
// hand.
const auto* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(
    new OwnNamespace(CLONE_NEWNET, "network namespace", []() -> std::string {
      if (std::system("ip link set lo up") != 0) {
        return "cannot bring loopback up in the namespace";
      }
      if (std::system("nft add table inet deadpath && nft add chain inet "
                      "deadpath in '{ type filter hook input priority 0; "
                      "}'") != 0) {
        return "no nftables (nft) in the namespace";
      }
      return "";
    }));

class DeadPathTest : public EndToEndTest {
 protected:
  void SetUp() override {
    if (!OwnNamespace::refusal().empty()) {
      GTEST_SKIP() << OwnNamespace::refusal();
    }
    EndToEndTest::SetUp();
  }

  // Drops, from now on, every packet to or from local port `port`.
  static void Drop(int port) {
    const std::string p = std::to_string(port);
    ASSERT_EQ(std::system(("nft add rule inet deadpath in tcp sport " + p +
                           " drop && nft add rule inet deadpath in tcp dport " +
                           p + " drop")
                              .c_str()),
              0);
  }

  // The port of a gRPC peer "ipv4:127.0.0.1:<port>".
  static int PortOfPeer(const std::string& peer) {
    return std::stoi(peer.substr(peer.rfind(':') + 1));
  }

  // The bot's port of the connection that carried the CreateMemo of
  // `content`, once it arrived; 0 if none did within `limit`.
  int PortOf(std::string_view content, seconds limit = seconds(20)) {
    for (const auto end = Clock::now() + limit; Clock::now() < end;) {
      for (const FakeNoteServer::Call& call : notes_->calls()) {
        if (call.method == kMemoMethod && call.content == content) {
          return PortOfPeer(call.peer);
        }
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
    return 0;
  }

  // The reply to `text` sent now from user 1, waiting up to `limit`.
  std::string Answer(std::string_view text, seconds limit) {
    const size_t before = telegram_->replies().size();
    telegram_->AddText(1, 1, text);
    if (!telegram_->WaitForReplies(before + 1, limit)) return "<no reply>";
    return telegram_->replies()[before].text;
  }
};

TEST_F(DeadPathTest, TextsOnADeadPathFailInTimeAndTheNextGoesThrough) {
  BotProcess& bot = StartServing(notes_->address());
  ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");

  // The path dies while a call waits for its answer, which the server then
  // sends into the void.
  std::atomic<int> stuck{0};
  std::atomic<bool> answer{false};
  notes_->SetFaultHook(
      [&](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        if (call.content != "stuck") return std::nullopt;
        stuck = PortOfPeer(call.peer);
        while (!answer.load()) std::this_thread::sleep_for(milliseconds(10));
        return std::nullopt;
      });
  const size_t before = telegram_->replies().size();
  telegram_->AddText(1, 1, "stuck");
  for (int i = 0; i < 2000 && stuck.load() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_NE(stuck.load(), 0);
  Drop(stuck);
  answer = true;
  const auto died = Clock::now();
  ASSERT_TRUE(telegram_->WaitForReplies(before + 1, kAnswerLimit));
  EXPECT_LT(Clock::now() - died, kAnswerLimit);
  EXPECT_EQ(telegram_->replies()[before].text, "Failed to create memo");

  EXPECT_TRUE(Answer("after", seconds(20)).starts_with("Memo created with "));
  const int after = PortOf("after");
  EXPECT_NE(after, stuck.load());

  // The path of the idle connection dies, then a text is sent on it.
  Drop(after);
  const auto idle_died = Clock::now();
  EXPECT_EQ(Answer("on the dead path", kAnswerLimit), "Failed to create memo");
  EXPECT_LT(Clock::now() - idle_died, kAnswerLimit);
  EXPECT_TRUE(Answer("last", seconds(30)).starts_with("Memo created with "));
  EXPECT_NE(PortOf("last"), after);
  EXPECT_EQ(Count(bot.Stderr(), "ERROR failed to create memo err="), 2u)
      << bot.Stderr();
}

// A server that answers after longer than a dead path is given: the probes
// are answered, so the call is waited for and its memo made, with one reply.
TEST_F(DeadPathTest, ASlowLiveServerIsWaitedFor) {
  BotProcess& bot = StartServing(notes_->address());
  ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
  notes_->SetFaultHook(
      [](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        if (call.content == "slow") std::this_thread::sleep_for(seconds(80));
        return std::nullopt;
      });
  const size_t before = telegram_->replies().size();
  EXPECT_TRUE(Answer("slow", seconds(110)).starts_with("Memo created with "));
  std::this_thread::sleep_for(seconds(1));
  EXPECT_EQ(telegram_->replies().size(), before + 1);
  EXPECT_EQ(bot.Stderr().find("ERROR"), std::string::npos) << bot.Stderr();
}

}  // namespace
}  // namespace tarnwick::e2e
