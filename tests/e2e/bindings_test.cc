// Bindings kept in a BINDINGS_DB file across restarts of the real binary:
// what survives a restart, a kill in the middle of a burst, the start-up
// refusals, and a disk that fills while serving.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "state/state_file.h"
#include "state/test_files.h"
#include "tests/e2e/end_to_end.h"
#include "text/quote.h"

namespace tarnwick::e2e {
namespace {

using state::Binding;
using state::StateFile;
using state::testing::RawSql;
using state::testing::TempDir;

// Starts the bot binary against a fake Telegram and a fake note server and judges it by its
// replies, its standard error, the database file it leaves and the token each memo arrives with. A
// test runs Serve, talks through Say, ends the process with Stop and then starts the next bot or
// reads the file with RawSql or Stored. A serving bot holds a lock on its file, so another opener
// has to wait until it has ended. Stop replaces telegram_ but leaves notes_ running, so memo
// numbers go on counting across restarts within a test.
constexpr char kUnbound[] = "Please start the bot with /start <access_token>";

// A failed stat gives nullopt, so one call can assert both a mode and the absence of a file. The
// mask drops the file type bits but keeps setuid, setgid and sticky, so a stray one of these would
// make a comparison with 0600 fail.
std::optional<mode_t> ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

// The stored bindings, read the way the next bot reads them (leaving the
// file's version as it is).
std::map<int64_t, std::string> Stored(const std::string& path) {
  Result<std::unique_ptr<StateFile>> db = StateFile::Open(path);
  EXPECT_TRUE(db) << db.error().text();
  if (!db) return {};
  Result<std::vector<Binding>> all = LoadAll(**db);
  EXPECT_TRUE(all) << all.error().text();
  std::map<int64_t, std::string> out;
  for (const Binding& b : all.value_or(std::vector<Binding>{})) {
    out[b.user_id] = b.token;
  }
  return out;
}

class BindingsDbTest : public EndToEndTest {
 protected:
  // No access token reaches the log either.
  void TearDown() override {
    // bots_ has to survive the base class's tear-down, as the loop below still reads from it.
    EndToEndTest::TearDown();
    for (const std::unique_ptr<BotProcess>& bot : bots_) {
      // Two needles are needed because Bob's token has a space where the others have a hyphen.
      for (const char* token : {"tok-", "tok bob"}) {
        EXPECT_EQ(bot->Stderr().find(token), std::string::npos)
            << bot->Stderr();
      }
    }
  }

  // The .env of a bot that keeps its bindings in `db` (no line if nothing).
  // `lines` are more .env lines.
  std::string DotEnvWith(std::optional<std::string> db,
                         std::string_view lines = "") const {
    // `lines` must be empty or end in a newline, since the BINDINGS_DB line is appended straight
    // after it. An empty `db` still writes "BINDINGS_DB=", which differs from nullopt, where the
    // line is left out.
    std::string env = DotEnv(notes_->address()) + std::string(lines);
    if (db) env += "BINDINGS_DB=" + *db + "\n";
    return env;
  }

  // Waits for the start message before it returns, so it suits only bots that are expected to
  // start. The reference stays usable when later bots are added, because bots_ holds pointers.
  BotProcess& Serve(std::optional<std::string> db,
                    std::string_view lines = "") {
    BotProcess& bot =
        StartBot({.dotenv = DotEnvWith(db, lines), .env = Environment()});
    EXPECT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();
    return bot;
  }

  // Ends `bot` as a service manager does, and gives the next bot a Telegram
  // that, like the real one, no longer holds the updates already confirmed.
  void Stop(BotProcess& bot) {
    kill(bot.pid(), SIGTERM);
    EXPECT_EQ(bot.WaitEndSignal(seconds(10)), SIGTERM);
    NewTelegram();
  }

  // A fresh fake Telegram in place of the one a stopped bot used, going on
  // with its update IDs.
  void NewTelegram() {
    auto telegram =
        FakeTelegram::Start(kBotToken, *ca_, telegram_->next_update_id());
    ASSERT_TRUE(telegram) << telegram.error().text();
    telegram_ = std::move(*telegram);
  }

  // The token of the last memo the note server created.
  std::string LastMemoToken() const {
    // Goes through the calls from first to last and lets later ones overwrite earlier ones. The
    // result is empty if no memo was created, and otherwise includes the "Bearer " prefix.
    std::string token;
    for (const FakeNoteServer::Call& call : notes_->calls()) {
      if (call.method == "/velnor.api.v1.MemoService/CreateMemo") {
        token = call.metadata.begin()->second;
      }
    }
    return token;
  }

  // Must be declared before db_, whose initializer uses its path.
  TempDir state_;
  const std::string db_ = state_.path() + "/bindings.db";
};

TEST_F(BindingsDbTest, BindingSurvivesRestartsAndASecondStartReplacesIt) {
  BotProcess& first = Serve(db_);
  ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
  ASSERT_EQ(Say(22, "/start tok bob"), "Hello Bob!");
  // A refused token must not disturb the binding made above; the next bot still sends tok-alice
  // for this user.
  ASSERT_EQ(Say(11, "/start wrong"), "Invalid access token");
  EXPECT_EQ(ModeOf(db_), 0600);
  EXPECT_EQ(ModeOf(db_ + "-wal"), 0600);
  // SQLite does without the shared-memory file when one connection holds a write-ahead-log
  // database in exclusive locking mode, so its absence fits a bot that keeps the file to itself.
  EXPECT_EQ(ModeOf(db_ + "-shm"), std::nullopt);
  Stop(first);

  BotProcess& second = Serve(db_);
  EXPECT_EQ(Say(11, "after a restart"), "Memo created with memos/1");
  EXPECT_EQ(LastMemoToken(), "Bearer tok-alice");
  EXPECT_EQ(Say(22, "bob too"), "Memo created with memos/2");
  EXPECT_EQ(LastMemoToken(), "Bearer tok bob");
  ASSERT_EQ(Say(11, "/start tok-alice-2"), "Hello Alice Two!");
  Stop(second);

  Serve(db_);
  EXPECT_EQ(Say(11, "replaced"), "Memo created with memos/3");
  EXPECT_EQ(LastMemoToken(), "Bearer tok-alice-2");
  EXPECT_EQ(Say(33, "never bound"), kUnbound);
}

// A file of schema version 1 keeps its bindings; it is upgraded at start-up,
// whole, with or without memo records (EDITS), as every file keeps the
// updates taken. A stopped bot leaves the file self-contained, its log
// copied into it.
TEST_F(BindingsDbTest, AFileOfTheFirstVersionIsUpgradedAtStartUpWhole) {
  struct Case {
    std::string lines;            // more .env lines
    std::string version, tables;  // of the upgraded file
  };
  const Case cases[] = {
      {"", "4", "bindings,updates,memos"},
      {"EDITS=false\n", "4", "bindings,updates,memos"},
      {"EDITS=true\n", "4", "bindings,updates,memos"},
  };
  int memos = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // As the bot of schema version 1 left it.
    std::filesystem::remove(db_);
    std::filesystem::remove(db_ + "-wal");
    ASSERT_EQ(RawSql(db_, "PRAGMA journal_mode=WAL"), "wal");
    ASSERT_EQ(RawSql(db_,
                     "CREATE TABLE bindings (  user_id INTEGER PRIMARY KEY,  "
                     "token BLOB NOT NULL,  bound_at INTEGER NOT NULL) STRICT;"
                     "INSERT INTO bindings VALUES (11, x'746f6b2d616c696365', "
                     "1700000000), (22, x'746f6b20626f62', 1700000001);"
                     "PRAGMA user_version=1;"),
              "");
    chmod(db_.c_str(), 0600);

    BotProcess& bot = Serve(db_, c.lines);
    EXPECT_EQ(Say(11, "kept"),
              "Memo created with memos/" + std::to_string(++memos));
    EXPECT_EQ(LastMemoToken(), "Bearer tok-alice");
    EXPECT_EQ(Say(22, "kept too"),
              "Memo created with memos/" + std::to_string(++memos));
    EXPECT_EQ(LastMemoToken(), "Bearer tok bob");
    Stop(bot);
    EXPECT_FALSE(std::filesystem::exists(db_ + "-wal"));
    EXPECT_EQ(RawSql(db_, "PRAGMA user_version"), c.version);
    EXPECT_EQ(RawSql(db_, "SELECT group_concat(name) FROM sqlite_schema"),
              c.tables);
    EXPECT_EQ(Stored(db_), (std::map<int64_t, std::string>{{11, "tok-alice"},
                                                           {22, "tok bob"}}));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE("new file, " + c.lines);
    const std::string fresh =
        state_.path() + "/fresh" + std::to_string(i) + ".db";
    Stop(Serve(fresh, c.lines));
    EXPECT_EQ(RawSql(fresh, "PRAGMA user_version"), c.version);
    EXPECT_EQ(RawSql(fresh, "SELECT group_concat(name) FROM sqlite_schema"),
              "bindings,memos,updates");
  }
}

TEST_F(BindingsDbTest, WithoutTheVariableARestartForgets) {
  // Nullopt leaves the variable out and "" sets it to nothing; both must keep bindings in memory
  // only.
  for (const std::optional<std::string>& db :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(db ? "empty" : "unset");
    BotProcess& first = Serve(db);
    ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
    // Only the prefix is compared, because the memo number differs between the two rounds.
    ASSERT_TRUE(Say(11, "bound").starts_with("Memo created with memos/"));
    Stop(first);
    Serve(db);
    EXPECT_EQ(Say(11, "after a restart"), kUnbound);
    Stop(*bots_.back());
  }
}

TEST_F(BindingsDbTest, EveryGreetedBindingSurvivesAKillInTheMiddleOfABurst) {
  constexpr int kUsers = 400;
  std::map<std::string, std::string> tokens;
  for (int u = 1; u <= kUsers; ++u) {
    tokens["tok-" + std::to_string(u)] = "User " + std::to_string(u);
  }
  auto notes = FakeNoteServer::Start(tokens);
  ASSERT_TRUE(notes) << notes.error().text();
  notes_ = std::move(*notes);

  // Killed early, midway and late in the burst, each time on a fresh file.
  for (const int kill_after : {kUsers / 10, kUsers / 3, kUsers * 2 / 3}) {
    SCOPED_TRACE(kill_after);
    const std::string db =
        state_.path() + "/burst-" + std::to_string(kill_after) + ".db";
    BotProcess& bot = Serve(db);
    std::vector<nlohmann::json> burst;
    for (int u = 1; u <= kUsers; ++u) {
      burst.push_back(
          FakeTelegram::TextUpdate(u, u, "/start tok-" + std::to_string(u)));
    }
    telegram_->AddUpdates(std::move(burst));
    ASSERT_TRUE(telegram_->WaitForReplies(kill_after, seconds(30)));
    kill(bot.pid(), SIGKILL);
    EXPECT_EQ(bot.WaitExit(seconds(10)), std::nullopt);

    const std::vector<FakeTelegram::Reply> greeted = telegram_->replies();
    ASSERT_LT(greeted.size(), static_cast<size_t>(kUsers)) << "not mid-burst";
    EXPECT_EQ(RawSql(db, "PRAGMA integrity_check"), "ok");
    const std::map<int64_t, std::string> stored = Stored(db);
    for (const FakeTelegram::Reply& reply : greeted) {
      ASSERT_EQ(reply.text, "Hello User " + reply.chat_id + "!");
      const auto it = stored.find(std::stoll(reply.chat_id));
      ASSERT_NE(it, stored.end()) << "greeted but lost: " << reply.chat_id;
      EXPECT_EQ(it->second, "tok-" + reply.chat_id);
    }
    // Only the binding whose greeting the kill cut off may be stored
    // unanswered.
    EXPECT_LE(stored.size(), greeted.size() + 1);

    // The restarted bot handles first what the killed one took and did not
    // answer: every /start of the burst is answered, one of them (the one
    // in hand at the kill) at most twice.
    NewTelegram();
    Serve(db);
    std::map<std::string, int> answers;
    for (const FakeTelegram::Reply& reply : greeted) ++answers[reply.chat_id];
    const auto all_answered = [&] {
      std::map<std::string, int> now = answers;
      for (const FakeTelegram::Reply& reply : telegram_->replies()) {
        ++now[reply.chat_id];
      }
      return now;
    };
    for (int i = 0; i < 300 && all_answered().size() < kUsers; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::map<std::string, int> answered = all_answered();
    EXPECT_EQ(answered.size(), static_cast<size_t>(kUsers));
    EXPECT_LE(std::ranges::count_if(answered,
                                    [](const auto& a) { return a.second > 1; }),
              1);
    const size_t memos_before = notes_->calls().size();
    EXPECT_TRUE(Say(std::stoll(greeted.back().chat_id), "still bound")
                    .starts_with("Memo created with memos/"));
    EXPECT_GT(notes_->calls().size(), memos_before);
    EXPECT_EQ(LastMemoToken(), "Bearer tok-" + greeted.back().chat_id);
    Stop(*bots_.back());
  }
}

TEST_F(BindingsDbTest, StartUpRefusalsStopWithStatus2AndSayWhy) {
  // A corrupt database: valid header, its table pages overwritten.
  const std::string corrupt = state_.path() + "/corrupt.db";
  {
    Result<std::unique_ptr<StateFile>> db = StateFile::Open(corrupt);
    ASSERT_TRUE(db);
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE((*db)->bindings().Save(i, "tok-x"));
  }
  {
    std::fstream file(corrupt, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(4096 + 8);
    file << std::string(3 * 4096, '\x5a');
  }
  const std::string newer = state_.path() + "/newer.db";
  ASSERT_EQ(RawSql(newer, "PRAGMA user_version=9"), "");
  chmod(newer.c_str(), 0600);
  const std::string text = state_.path() + "/text.db";
  std::ofstream(text) << "not a database\n";
  chmod(text.c_str(), 0600);
  const std::string loose = state_.path() + "/loose.db";
  std::ofstream(loose) << "";
  chmod(loose.c_str(), 0644);
  const std::string locked_dir = state_.path() + "/read-only";
  mkdir(locked_dir.c_str(), 0500);
  const std::string shared_dir = state_.path() + "/shared";
  mkdir(shared_dir.c_str(), 0700);
  chmod(shared_dir.c_str(), 0777);
  // A trigger that made every later /start greet while storing nothing.
  const std::string trigger = state_.path() + "/trigger.db";
  ASSERT_EQ(RawSql(trigger,
                   "CREATE TABLE bindings (  user_id INTEGER PRIMARY KEY,  "
                   "token BLOB NOT NULL,  bound_at INTEGER NOT NULL) STRICT;"
                   "CREATE TRIGGER keep BEFORE INSERT ON bindings "
                   "BEGIN SELECT RAISE(IGNORE); END;"
                   "PRAGMA user_version=1;"),
            "");
  chmod(trigger.c_str(), 0600);
  // Rows that, converted on reading, bound user 0 to Alice's token and
  // user 22 to Bob's.
  const std::string loose_table = state_.path() + "/loose-table.db";
  ASSERT_EQ(RawSql(loose_table,
                   "CREATE TABLE bindings (user_id, token, bound_at);"
                   "INSERT INTO bindings VALUES ('abc', 'tok-alice', 0),"
                   "  (22.9, 'tok bob', 0), (7, NULL, 0);"
                   "PRAGMA user_version=1;"),
            "");
  chmod(loose_table.c_str(), 0600);

  // A privileged test runner would pass every mode check; the bot then runs
  // without the privilege to override file modes.
  std::string binary = TARNWICK_BINARY;
  if (geteuid() == 0) {
    binary = state_.path() + "/unprivileged";
    std::ofstream(binary) << "#!/bin/sh\nexec /usr/bin/setpriv "
                             "--bounding-set=-dac_override,-dac_read_search "
                             "-- " TARNWICK_BINARY "\n";
    chmod(binary.c_str(), 0700);
  }

  const std::string missing = state_.path() + "/missing/bindings.db";
  struct Case {
    std::string name;
    std::string db;
    std::string cause;
  };
  std::vector<Case> cases = {
      {"directory missing", missing,
       "directory " + text::Quote(state_.path() + "/missing") +
           " does not exist"},
      {"directory not writable", locked_dir + "/bindings.db",
       "directory " + text::Quote(locked_dir) +
           " is not writable: permission denied"},
      {"open to others", loose,
       "permissions 0644 of " + text::Quote(loose) +
           " are too open: it holds users' access tokens and must be private "
           "to its owner (chmod 600)"},
      {"not a database", text, "file is not a database"},
      {"corrupt", corrupt, "database disk image is malformed"},
      {"schema from a newer bot", newer,
       "schema version 9 is newer than this tarnwick knows (4); run a newer "
       "tarnwick"},
      {"directory writable by others", shared_dir + "/bindings.db",
       "permissions 0777 of directory " + text::Quote(shared_dir) +
           " are too open: group or others could replace the database in it "
           "(chmod go-w)"},
      {"a trigger", trigger,
       "not a bindings database as tarnwick writes it: it holds trigger "
       "\"keep\", which tarnwick never creates"},
      {"a table that converts what it holds", loose_table,
       "table bindings is not as tarnwick creates it: it must be STRICT with "
       "user_id INTEGER PRIMARY KEY, token BLOB NOT NULL and bound_at INTEGER "
       "NOT NULL, and nothing else"},
  };
  // Only a privileged test can give a file away.
  if (geteuid() == 0) {
    const std::string theirs = state_.path() + "/theirs.db";
    ASSERT_TRUE(StateFile::Open(theirs));
    ASSERT_EQ(chown(theirs.c_str(), 4242, 4242), 0);
    cases.push_back({"file of another user", theirs,
                     text::Quote(theirs) +
                         " belongs to uid 4242, not to the bot's user (uid 0): "
                         "it holds users' access tokens (chown it)"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bots_.push_back(std::make_unique<BotProcess>(BotProcess::Options{
        .binary = binary, .dotenv = DotEnvWith(c.db), .env = Environment()}));
    BotProcess& bot = *bots_.back();
    EXPECT_EQ(bot.WaitExit(seconds(20)), 2);
    const std::string want = "panic: failed to open bindings database " +
                             text::Quote(c.db) + ": " + c.cause;
    EXPECT_NE(bot.Stderr().find(want), std::string::npos)
        << "want: " << want << "\ngot: " << bot.Stderr();
    EXPECT_EQ(bot.Stderr().find(kStarted), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(locked_dir + "/bindings.db"));
}

TEST_F(BindingsDbTest, ASecondBotOnTheSameFileIsRefusedAndTheFirstServesOn) {
  BotProcess& first = Serve(db_);
  ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
  // StartBot and not Serve, which would wait for a start message that must not come.
  BotProcess& second =
      StartBot({.dotenv = DotEnvWith(db_), .env = Environment()});
  EXPECT_EQ(second.WaitExit(seconds(20)), 2);
  EXPECT_NE(second.Stderr().find(
                "panic: failed to open bindings database " + text::Quote(db_) +
                ": locked by another process: is another tarnwick running "
                "with this database?\n"),
            std::string::npos)
      << second.Stderr();
  EXPECT_EQ(Say(22, "/start tok bob"), "Hello Bob!");
  EXPECT_EQ(Say(11, "first still serves"), "Memo created with memos/1");
  // A failed save is logged as an ERROR but still greeted, so the greeting above does not by
  // itself show that Bob was stored.
  EXPECT_EQ(first.Stderr().find("ERROR"), std::string::npos) << first.Stderr();
}

TEST_F(BindingsDbTest, AFileDeletedWhileServingIsReportedAtTheNextSave) {
  BotProcess& bot = Serve(db_);
  ASSERT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
  // The bot's open descriptors outlive the names, so its writes could still succeed on a file
  // nobody can reach. Only a look at the path reveals the loss.
  ASSERT_TRUE(std::filesystem::remove(db_));
  ASSERT_TRUE(std::filesystem::remove(db_ + "-wal"));

  EXPECT_EQ(Say(22, "/start tok bob"), "Hello Bob!");
  // The log quotes the err value and escapes quotes inside it, hence the backslashes around the
  // path.
  EXPECT_TRUE(bot.WaitForStderr(
      "ERROR failed to save binding err=\"\\\"" + db_ +
      "\\\" was deleted or replaced while tarnwick runs: the binding is kept "
      "in memory only, until a restart\"\n"))
      << bot.Stderr();
  EXPECT_EQ(Say(22, "served from memory"), "Memo created with memos/1");
  EXPECT_EQ(LastMemoToken(), "Bearer tok bob");
  // The failed save must not create the file anew.
  EXPECT_FALSE(std::filesystem::exists(db_));
}

TEST_F(BindingsDbTest, AFullDiskWhileServingKeepsTheBindingInMemory) {
  {
    // An existing database, so that starting needs no write.
    Result<std::unique_ptr<StateFile>> db = StateFile::Open(db_);
    ASSERT_TRUE(db) << db.error().text();
  }
  // The bot may not grow any file past 1 KiB: the first frame appended to
  // its write-ahead log fails with EFBIG, as a write to a full disk fails.
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit full = old;
  full.rlim_cur = 1024;
  const sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &full);
  BotProcess& bot = StartBot({.dotenv = DotEnvWith(db_), .env = Environment()});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_TRUE(bot.WaitForStderr(kStarted)) << bot.Stderr();

  EXPECT_EQ(Say(11, "/start tok-alice"), "Hello Alice!");
  EXPECT_TRUE(bot.WaitForStderr("ERROR failed to save binding err="));
  EXPECT_EQ(Say(11, "served from memory"), "Memo created with memos/1");
  EXPECT_EQ(Say(22, "/start tok bob"), "Hello Bob!");
  Stop(bot);  // so that its standard error is complete
  const std::string err = bot.Stderr();
  EXPECT_EQ(Count(err, "ERROR failed to save binding err="), 2u) << err;
  const std::string disk_full =
      "ERROR failed to save binding err=\"database or disk is full\"\n";
  const std::string io =
      "ERROR failed to save binding err=\"disk I/O error\"\n";
  EXPECT_EQ(Count(err, disk_full) + Count(err, io), 2u) << err;
  // The updates the file could not take were served from memory.
  EXPECT_GE(Count(err, "ERROR failed to keep updates count=1 err="), 1u) << err;

  // Nothing was saved, so nothing survives.
  Serve(db_);
  EXPECT_EQ(Say(11, "after a restart"), kUnbound);
}

}  // namespace
}  // namespace tarnwick::e2e
