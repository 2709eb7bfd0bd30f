// The state file on a full disk, run against the real binary in a mount
// namespace of the test's own, where the state directory is a small tmpfs
// filled to the last block: the bot starts, serves from the bindings it
// has, answers every text, and logs what it cannot write once and then at
// most once a minute. With OUTBOX, what cannot be kept is never held: an
// unreachable note server gets each text its failure reply at once, and no
// chat is told that its messages are kept. Skips, saying why, where the
// machine gives the test no mount namespace or no tmpfs.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tests/e2e/end_to_end.h"
#include "tests/e2e/own_namespace.h"

namespace tarnwick::e2e {
namespace {

constexpr char kMemoMethod[] = "/velnor.api.v1.MemoService/CreateMemo";

// A mount namespace of the test's own, whose mounts reach no other
// process.
const auto* const kOwnMounts = ::testing::AddGlobalTestEnvironment(
    new OwnNamespace(CLONE_NEWNS, "mount namespace", []() -> std::string {
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make mounts private: ") +
               std::strerror(errno);
      }
      return "";
    }));

class FullDiskTest : public EndToEndTest {
 protected:
  void SetUp() override {
    if (!OwnNamespace::refusal().empty()) {
      GTEST_SKIP() << OwnNamespace::refusal();
    }
    EndToEndTest::SetUp();
    char tmpl[] = "/tmp/tarnwick-full-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      const std::string why = std::strerror(errno);
      std::filesystem::remove(dir_);
      dir_.clear();
      GTEST_SKIP() << "no tmpfs: " << why;
    }
  }

  void TearDown() override {
    EndToEndTest::TearDown();
    if (dir_.empty()) return;
    umount(dir_.c_str());
    std::filesystem::remove(dir_);
  }

  std::string DotEnvWith(const std::string& extra = "") const {
    return DotEnv(notes_->address()) + "BINDINGS_DB=" + dir_ + "/state.db\n" +
           extra;
  }

  // Binds user 1 in a first run that stops as a service manager stops it,
  // leaving the file whole and alone.
  void Bind() {
    BotProcess& bot = StartBot({.dotenv = DotEnvWith(), .env = Environment()});
    ASSERT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
    ASSERT_EQ(Say(1, "/start tok-alice"), "Hello Alice!");
    kill(bot.pid(), SIGTERM);
    ASSERT_EQ(bot.WaitEndSignal(seconds(10)), SIGTERM);
    ASSERT_FALSE(std::filesystem::exists(dir_ + "/state.db-handled"));
  }

  // Writes a file until the file system has no block left.
  void Fill() {
    const int fd =
        open((dir_ + "/ballast").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
  }

  // Sends `n` texts and waits for a reply to each; the replies.
  std::vector<std::string> Burst(int n) {
    const size_t before = telegram_->replies().size();
    std::vector<nlohmann::json> texts;
    for (int i = 0; i < n; ++i) {
      texts.push_back(FakeTelegram::TextUpdate(1, 1, "t" + std::to_string(i)));
    }
    telegram_->AddUpdates(std::move(texts));
    EXPECT_TRUE(telegram_->WaitForReplies(before + n, seconds(60)));
    std::vector<std::string> replies;
    for (const FakeTelegram::Reply& r : telegram_->replies()) {
      replies.push_back(r.text);
    }
    return {replies.begin() + before, replies.end()};
  }

  std::string dir_;
};

// A start on a full disk starts (no SIGBUS from the mark, no stop), keeps
// its bindings and answers each text; 200 refused writes of memo records
// and of kept updates make a few lines, not hundreds.
TEST_F(FullDiskTest, TheBotStartsAndServesFromMemory) {
  Bind();
  Fill();
  BotProcess& bot =
      StartBot({.dotenv = DotEnvWith("EDITS=true\n"), .env = Environment()});
  ASSERT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
  for (const std::string& reply : Burst(200)) {
    EXPECT_TRUE(reply.starts_with("Memo created with memos/")) << reply;
  }
  const std::string err = bot.Stderr();
  EXPECT_NE(err.find("ERROR failed to create the mark of handled updates"),
            std::string::npos)
      << err;
  EXPECT_LE(Count(err, "ERROR failed to save memo record"), 2u) << err;
  EXPECT_LE(Count(err, "ERROR failed to keep updates"), 2u) << err;
  kill(bot.pid(), SIGTERM);
  EXPECT_EQ(bot.WaitEndSignal(seconds(10)), SIGTERM) << bot.Stderr();
}

// With OUTBOX, texts that a disk filled since the start cannot keep are not
// held while the note server cannot be reached: each gets its failure reply
// at once, and no chat hears that its messages are kept.
TEST_F(FullDiskTest, OutboxHoldsNothingTheFileCannotKeep) {
  Bind();
  notes_->SetFaultHook(
      [](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        if (call.method != kMemoMethod) return std::nullopt;
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "down");
      });
  BotProcess& bot =
      StartBot({.dotenv = DotEnvWith("OUTBOX=true\n"), .env = Environment()});
  ASSERT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
  // The disk fills while the bot runs.
  Fill();
  for (const std::string& reply : Burst(20)) {
    EXPECT_EQ(reply, "Failed to create memo");
  }
  kill(bot.pid(), SIGTERM);
  EXPECT_EQ(bot.WaitEndSignal(seconds(10)), SIGTERM) << bot.Stderr();
}

}  // namespace
}  // namespace tarnwick::e2e
