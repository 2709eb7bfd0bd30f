/*
 * Tests the state file end to end on real files in temporary directories: what opening creates,
 * upgrades or refuses, and what the binding and memo tables give back after a restart. Most tests
 * write through one StateFile, destroy it to release its exclusive lock, then look at the file
 * with plain SQL or open it again. The refusal tests are tables of cases, each with a function
 * that prepares a file and the exact error expected. Failures are provoked for real, with file
 * size limits, killed child processes and dropped capabilities, and a recording VFS shows when
 * SQLite syncs.
 */
#include "state/state_file.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "state/test_files.h"

namespace tarnwick::state {
namespace {

using testing::FileSizeLimit;
using testing::RawSql;
using testing::TempDir;

// Gives the permission bits, with the set-ID and sticky bits but without the file type. A failed
// stat gives nothing, which the tests read as the file being absent.
std::optional<mode_t> ModeOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

class StateFileTest : public ::testing::Test {
 protected:
  // Declared before path_, whose initializer uses it: members are initialized in the order of
  // their declaration.
  TempDir dir_;
  const std::string path_ = dir_.path() + "/bindings.db";
};

// The mask 0277 is the hard case: a file created with mode 0600 under it gets 0600 & ~0277 = 0400,
// so the 0600 expected below cannot come from the creation mode alone.
TEST_F(StateFileTest, FileAndLogArePrivateWhateverTheUmask) {
  for (mode_t mask : {0000, 0022, 0077, 0277}) {
    SCOPED_TRACE(mask);
    // Made before the mask is set, since 0277 would take the owner's write permission from a new
    // directory.
    TempDir dir;
    const std::string path = dir.path() + "/bindings.db";
    const mode_t old = umask(mask);
    {
      std::unique_ptr<StateFile> db = MustOpen(path);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->bindings().Save(1, "tok"));
      EXPECT_EQ(ModeOf(path), 0600);
      EXPECT_EQ(ModeOf(path + "-wal"), 0600);
      EXPECT_EQ(ModeOf(path + "-handled"), 0600);
      // The lock is held in this process: no shared-memory index file.
      EXPECT_EQ(ModeOf(path + "-shm"), std::nullopt);
    }
    // The mask belongs to the whole process, so the next round's directory and the later tests
    // need the old one back.
    umask(old);
  }
}

TEST_F(StateFileTest, SchemaIsThreeVersionedTablesInWalMode) {
  { ASSERT_TRUE(MustOpen(path_)); }
  // The StateFile above was a temporary, destroyed at the end of its statement, so the file is
  // closed and unlocked by the time plain SQL reads it.
  EXPECT_EQ(RawSql(path_, "PRAGMA user_version"), "4");
  EXPECT_EQ(RawSql(path_, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(RawSql(path_, "SELECT group_concat(name) FROM sqlite_schema"),
            "bindings,memos,updates");
  EXPECT_EQ(RawSql(path_,
                   "SELECT group_concat(name || ':' || type || ':' || pk) "
                   "FROM pragma_table_info('bindings')"),
            "user_id:INTEGER:1,token:BLOB:0,bound_at:INTEGER:0");
  // The third field shows the two-column key, chat_id first and message_id second; the fourth is 1
  // for a NOT NULL column.
  EXPECT_EQ(RawSql(path_,
                   "SELECT group_concat(name || ':' || type || ':' || pk || "
                   "':' || \"notnull\") FROM pragma_table_info('memos')"),
            "chat_id:INTEGER:1:1,message_id:INTEGER:2:1,memo:TEXT:0:1,"
            "user_id:INTEGER:0:1,content:BLOB:0:1,root:TEXT:0:1,"
            "seq:INTEGER:0:1");
  // The two flags are STRICT and WITHOUT ROWID. Only memos has both. The name filter leaves out
  // SQLite's own schema table.
  EXPECT_EQ(RawSql(path_,
                   "SELECT group_concat(name || ':' || strict || ':' || wr) "
                   "FROM pragma_table_list WHERE schema = 'main' AND name "
                   "NOT LIKE 'sqlite_%'"),
            "updates:1:0,memos:1:1,bindings:1:0");
  // The 0 in the last field for seq only says that its declaration has no NOT NULL. As an INTEGER
  // PRIMARY KEY it is the rowid, which is never NULL.
  EXPECT_EQ(RawSql(path_,
                   "SELECT group_concat(name || ':' || type || ':' || pk || "
                   "':' || \"notnull\") FROM pragma_table_info('updates')"),
            "seq:INTEGER:1:0,update_id:INTEGER:0:1,body:TEXT:0:1,"
            "handled:INTEGER:0:1");
}

TEST_F(StateFileTest, BindingsRoundTripByteForByteAcrossReopening) {
  // Kept in ascending order of user ID, because the loaded bindings are compared by index. The
  // token with a zero byte needs its length of 10 spelled out, or the string would end after
  // "nul".
  const std::vector<std::pair<int64_t, std::string>> saved = {
      {INT64_MIN, ""},
      {-100777, "tok bob"},
      {0, std::string("nul\0inside", 10)},
      {1, "\xff\xfe not UTF-8"},
      {2, "emoji \xF0\x9F\x94\x91 and\ttab\n"},
      {3, "'); DROP TABLE bindings; --"},
      {4, std::string(4096, 'x')},
      {INT64_MAX, "last"},
  };
  // Save is given no time, so the stored one can only be held between two clock readings taken
  // around the writes.
  const std::time_t before = std::time(nullptr);
  {
    std::unique_ptr<StateFile> db = MustOpen(path_);
    ASSERT_TRUE(db);
    for (const auto& [user, token] : saved)
      ASSERT_TRUE(db->bindings().Save(user, token));
  }
  const std::time_t after = std::time(nullptr);
  std::unique_ptr<StateFile> db = MustOpen(path_);
  ASSERT_TRUE(db);
  Result<std::vector<Binding>> loaded = LoadAll(*db);
  ASSERT_TRUE(loaded) << loaded.error().text();
  ASSERT_EQ(loaded->size(), saved.size());
  for (size_t i = 0; i < saved.size(); ++i) {
    EXPECT_EQ((*loaded)[i].user_id, saved[i].first);
    EXPECT_EQ((*loaded)[i].token, saved[i].second);
    EXPECT_GE((*loaded)[i].bound_at, before);
    EXPECT_LE((*loaded)[i].bound_at, after);
  }
}

// The second save for user 7 must overwrite its row and leave user 8's alone, so two bindings come
// back, not three.
TEST_F(StateFileTest, SaveReplacesTheBindingOfTheSameUser) {
  {
    std::unique_ptr<StateFile> db = MustOpen(path_);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->bindings().Save(7, "first"));
    ASSERT_TRUE(db->bindings().Save(8, "other"));
    ASSERT_TRUE(db->bindings().Save(7, "second"));
  }
  std::unique_ptr<StateFile> db = MustOpen(path_);
  ASSERT_TRUE(db);
  Result<std::vector<Binding>> loaded = LoadAll(*db);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].token, "second");
  EXPECT_EQ((*loaded)[1].token, "other");
}

TEST_F(StateFileTest, SecondOpenIsRefusedWhileTheFirstHoldsTheFile) {
  std::unique_ptr<StateFile> first = MustOpen(path_);
  ASSERT_TRUE(first);
  // The second open is made from the same process, so the lock has to work between two connections
  // and not only between two processes.
  Result<std::unique_ptr<StateFile>> second = StateFile::Open(path_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(),
            "locked by another process: is another tarnwick running with this "
            "database?");
  // Nor can anything else read the tokens meanwhile.
  EXPECT_EQ(RawSql(path_, "SELECT count(*) FROM bindings"),
            "error: database is locked");
  // Destroying the first holder closes its connection, which releases the lock; the same path then
  // opens.
  first.reset();
  EXPECT_TRUE(MustOpen(path_));
}

// The file exists already and the reader only loads from it. A lock that waited for the first
// write would not be held yet, and the second open would succeed.
TEST_F(StateFileTest, LockIsTakenAtOpenBeforeAnyWrite) {
  { ASSERT_TRUE(MustOpen(path_)); }
  std::unique_ptr<StateFile> reader = MustOpen(path_);
  ASSERT_TRUE(reader);
  ASSERT_TRUE(LoadAll(*reader));
  EXPECT_FALSE(StateFile::Open(path_));
}

TEST_F(StateFileTest, NamesThatSqliteReadsSpeciallyArePlainFiles) {
  // The special names matter only without a directory in front, so the test has to work from
  // inside the temporary directory. The working directory is the process's own and is put back at
  // the end.
  const std::filesystem::path old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  for (const std::string name : {":memory:", "file:bindings.db?mode=memory"}) {
    SCOPED_TRACE(name);
    {
      std::unique_ptr<StateFile> db = MustOpen(name);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->bindings().Save(1, "kept"));
    }
    // A database held in memory would leave no file of this name in the directory.
    EXPECT_EQ(ModeOf(dir_.path() + "/" + name), 0600);
    // Opening again must find the saved binding, which a database in memory would have lost on
    // closing.
    std::unique_ptr<StateFile> db = MustOpen(name);
    ASSERT_TRUE(db);
    Result<std::vector<Binding>> loaded = LoadAll(*db);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 1u);
  }
  std::filesystem::current_path(old);
}

// Makes the file at `path` in the way a case needs.
using MakeFile = std::function<void(const std::string& path)>;

// The mode is set by chmod after the file is made, so the umask has no say in it.
void WriteFile(const std::string& path, const std::string& content,
               mode_t mode) {
  std::ofstream(path) << content;
  chmod(path.c_str(), mode);
}

// Returns a maker that runs the SQL on the path it is given. The statements must return no rows
// and no error, as RawSql hands back either as text. The chmod is needed because a file made by
// plain SQL takes its mode from the umask, and Open would refuse it for that before reaching what
// the case is about.
MakeFile Sql(std::string sql) {
  return [sql](const std::string& path) {
    ASSERT_EQ(RawSql(path, sql), "");
    chmod(path.c_str(), 0600);
  };
}

// A file that Open must refuse, made in a fresh directory.
struct Refusal {
  std::string name;
  std::string file;  // relative to the directory
  // Called with the full path of `file`. Where that lies in a subdirectory, the function makes the
  // directory too, or leaves it missing on purpose.
  MakeFile setup;
  std::string error;  // "%s" stands for the directory
};

// Runs each case in a directory of its own, so that no file left by one can affect the next, and
// compares the whole error text rather than a part of it.
void ExpectRefused(std::span<const Refusal> cases) {
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/" + c.file;
    c.setup(path);
    Result<std::unique_ptr<StateFile>> db = StateFile::Open(path);
    ASSERT_FALSE(db);
    std::string want = c.error;
    // Replaces every "%s", searching from the start each time. The loop ends only because the
    // directory's path holds no "%s" of its own.
    for (size_t at; (at = want.find("%s")) != std::string::npos;) {
      want.replace(at, 2, dir.path());
    }
    EXPECT_EQ(db.error().text(), want);
  }
}

TEST_F(StateFileTest, OpenRefusesWhatItCannotUseSafely) {
  // Each case breaks one rule and keeps to those checked before it, so that the error named is the
  // one under test.
  const Refusal cases[] = {
      {"directory missing", "missing/bindings.db", [](const std::string&) {},
       "directory \"%s/missing\" does not exist"},
      {"directory is a file", "plain/bindings.db",
       [](const std::string& path) {
         // The path is plain/bindings.db, so this makes its parent, "plain", a regular file
         // instead of a directory.
         WriteFile(std::filesystem::path(path).parent_path(), "", 0600);
       },
       "\"%s/plain\" is not a directory"},
      {"path is a directory", "bindings.db",
       [](const std::string& path) { mkdir(path.c_str(), 0700); },
       "\"%s/bindings.db\" is not a regular file"},
      {"readable by others", "bindings.db",
       [](const std::string& path) { WriteFile(path, "", 0604); },
       "permissions 0604 of \"%s/bindings.db\" are too open: it holds users' "
       "access tokens and must be private to its owner (chmod 600)"},
      {"writable by group", "bindings.db",
       [](const std::string& path) { WriteFile(path, "", 0620); },
       "permissions 0620 of \"%s/bindings.db\" are too open: it holds users' "
       "access tokens and must be private to its owner (chmod 600)"},
      {"log readable by group", "bindings.db",
       [](const std::string& path) {
         // The database file itself passes the permission check, so the refusal can only come from
         // the log beside it.
         WriteFile(path, "", 0600);
         WriteFile(path + "-wal", "", 0640);
       },
       "permissions 0640 of \"%s/bindings.db-wal\" are too open: it holds "
       "users' access tokens and must be private to its owner (chmod 600)"},
      {"not a database", "bindings.db",
       [](const std::string& path) {
         // Plain text without the header that SQLite expects. The mode is right, so the file gets
         // as far as SQLite, whose own message is the one expected.
         WriteFile(path, "SERVER_ADDR=localhost:5230\nBOT_TOKEN=x\n", 0600);
       },
       "file is not a database"},
      {"schema from the future", "bindings.db", Sql("PRAGMA user_version=5"),
       "schema version 5 is newer than this tarnwick knows (4); run a newer "
       "tarnwick"},
      {"negative schema version", "bindings.db", Sql("PRAGMA user_version=-1"),
       "unknown schema version -1"},
      {"another program's database", "bindings.db",
       Sql("CREATE TABLE notes (body TEXT)"),
       "not a bindings database: it holds tables of another program and no "
       "schema version"},
      {"version without the table", "bindings.db", Sql("PRAGMA user_version=1"),
       "no such table: bindings"},
      {"version 2 without its tables", "bindings.db",
       Sql("PRAGMA user_version=2"), "no such table: bindings"},
      {"version 3 without its tables", "bindings.db",
       Sql("PRAGMA user_version=3"), "no such table: bindings"},
      {"version 4 without its tables", "bindings.db",
       Sql("PRAGMA user_version=4"), "no such table: bindings"},
  };
  // The cases with a version but no tables all name bindings, because it comes first in the table
  // list of each version and only the first missing table is reported.
  ExpectRefused(cases);
}

// The tables exactly as the bot creates them.
constexpr char kTable[] =
    "CREATE TABLE bindings (  user_id INTEGER PRIMARY KEY,  token BLOB NOT "
    "NULL,  bound_at INTEGER NOT NULL) STRICT;";
// The memos table of versions 2 and 3, before the root column. The doubled spaces matter: the
// schema check compares this text with the stored statement character by character.
constexpr char kMemosTable[] =
    "CREATE TABLE memos (  chat_id INTEGER NOT NULL,  message_id INTEGER NOT "
    "NULL,  memo TEXT NOT NULL,  user_id INTEGER NOT NULL,  content BLOB NOT "
    "NULL,  seq INTEGER NOT NULL,  PRIMARY KEY (chat_id, message_id)) STRICT, "
    "WITHOUT ROWID;";

// Versions 3 and 4 share this table, so an upgrade from version 3 leaves it alone.
constexpr char kUpdatesTable[] =
    "CREATE TABLE updates (  seq INTEGER PRIMARY KEY,  update_id INTEGER NOT "
    "NULL,  body TEXT NOT NULL,  handled INTEGER NOT NULL) STRICT;";

// A file of schema `version` made of `sql`, in WAL mode as the bot leaves
// it.
MakeFile OfVersion(int version, const std::string& sql) {
  return [=](const std::string& path) {
    ASSERT_EQ(RawSql(path, "PRAGMA journal_mode=WAL"), "wal");
    Sql(sql + "PRAGMA user_version=" + std::to_string(version) + ";")(path);
  };
}
MakeFile VersionOne(const std::string& sql) { return OfVersion(1, sql); }
MakeFile VersionTwo(const std::string& sql) { return OfVersion(2, sql); }
MakeFile VersionThree(const std::string& sql) { return OfVersion(3, sql); }

// Loads with the largest possible `keep`, so the trimming that comes with a load deletes nothing.
Result<std::vector<StoredMemo>> LoadMemos(StateFile& db) {
  return db.memos().LoadMemos(std::numeric_limits<size_t>::max());
}

TEST_F(StateFileTest, AFileWrittenAsTheBotWritesItOpens) {
  // The blob literal is the three bytes of "tok", the token expected below. It has to be a blob,
  // as the STRICT column takes no text.
  const std::string binding =
      "INSERT INTO bindings VALUES (7, x'746f6b', 1700000000);";
  // The memo rows are inserted with sequence number 3 before 2, while `memos` lists 2 first:
  // records must come back by sequence number, not in the order of insertion. The expected records
  // give no root, since an upgraded record is the start of its own thread.
  const struct {
    std::string name;
    MakeFile make;
    std::vector<StoredMemo> memos;
  } cases[] = {
      {"version 1", VersionOne(kTable + binding), {}},
      {"version 2",
       VersionTwo(kTable + binding + kMemosTable +
                  "INSERT INTO memos VALUES (-100, 5, 'memos/9', 7, x'6869', "
                  "3), (-100, 4, 'memos/8', 7, x'', 2);"),
       {{{-100, 4}, {"memos/8", 7, ""}}, {{-100, 5}, {"memos/9", 7, "hi"}}}},
      {"version 3, its records each a thread of its own",
       VersionThree(kTable + binding + kMemosTable + kUpdatesTable +
                    "INSERT INTO memos VALUES (-100, 5, 'memos/9', 7, x'6869', "
                    "3), (-100, 4, 'memos/8', 7, x'', 2);"
                    "INSERT INTO updates VALUES (1, 50, '{}', 1);"),
       {{{-100, 4}, {"memos/8", 7, ""}}, {{-100, 5}, {"memos/9", 7, "hi"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/bindings.db";
    c.make(path);
    // Opening upgrades the file to the current version, so what follows reads the upgraded tables.
    std::unique_ptr<StateFile> db = MustOpen(path);
    ASSERT_TRUE(db);
    Result<std::vector<Binding>> loaded = LoadAll(*db);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, (std::vector<Binding>{{7, "tok", 1700000000}}));
    Result<std::vector<StoredMemo>> memos = LoadMemos(*db);
    ASSERT_TRUE(memos) << memos.error().text();
    EXPECT_EQ(*memos, c.memos);
  }
}

// Hex of `bytes`, for an SQL blob literal.
std::string Hex(std::string_view bytes) {
  // Taken as unsigned char, so that the byte 0xff gives "ff" and not the digits of a negative
  // number.
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// A version-1 file as the bot of that version wrote it, holding `bindings`.
void WriteVersionOne(const std::string& path,
                     const std::vector<Binding>& bindings) {
  // Tokens are written as hex because some hold zero bytes or bytes that are not UTF-8, which an
  // SQL text literal could not carry unchanged.
  std::string sql = kTable;
  for (const Binding& b : bindings) {
    sql += fmt::format("INSERT INTO bindings VALUES ({}, x'{}', {});",
                       b.user_id, Hex(b.token), b.bound_at);
  }
  VersionOne(sql)(path);
}

// Builds 1004 bindings: four with extreme IDs or unusual tokens, and the users 100 to 1099. They
// are sorted by user ID because the tests compare them as a whole with what LoadAll returns, and
// INT64_MAX was listed ahead of the thousand.
std::vector<Binding> ManyBindings() {
  std::vector<Binding> bindings = {
      {INT64_MIN, "", 0},
      {0, std::string("nul\0inside", 10), 1},
      {1, "\xff\xfe not UTF-8", 1700000000},
      {INT64_MAX, std::string(5000, 'x'), INT64_MAX},
  };
  for (int64_t user = 100; user < 1100; ++user) {
    bindings.push_back({user, "tok-" + std::to_string(user), 1700000000});
  }
  std::ranges::sort(bindings, {}, &Binding::user_id);
  return bindings;
}

TEST_F(StateFileTest, AVersionOneFileIsUpgradedInPlaceKeepingEveryBinding) {
  const std::vector<Binding> bindings = ManyBindings();
  WriteVersionOne(path_, bindings);
  // The first pass upgrades the file and the second opens it as an upgraded one, so both must show
  // the same bindings.
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    std::unique_ptr<StateFile> db = MustOpen(path_);
    ASSERT_TRUE(db);
    Result<std::vector<Binding>> loaded = LoadAll(*db);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, bindings);
    Result<std::vector<StoredMemo>> memos = LoadMemos(*db);
    ASSERT_TRUE(memos) << memos.error().text();
    // The pass number doubles as the number of memos expected: none right after the upgrade, then
    // the one that the first pass saved.
    EXPECT_EQ(memos->size(), static_cast<size_t>(open));
    ASSERT_TRUE(
        db->memos().SaveMemo({1, open}, {"memos/1", 1, "text"}, std::nullopt));
  }
  EXPECT_EQ(RawSql(path_, "PRAGMA user_version"), "4");
  // The order shows the steps of the upgrade: memos is added for version 2 and updates for version
  // 3, then version 4 makes memos anew, which puts it last.
  EXPECT_EQ(RawSql(path_, "SELECT group_concat(name) FROM sqlite_schema"),
            "bindings,updates,memos");
}

TEST_F(StateFileTest, AFailedUpgradeLeavesTheFileAsItWas) {
  const std::vector<Binding> bindings = ManyBindings();
  WriteVersionOne(path_, bindings);
  {
    // No log can be written: the upgrade's commit fails.
    FileSizeLimit full(0);
    Result<std::unique_ptr<StateFile>> db = StateFile::Open(path_);
    ASSERT_FALSE(db);
    // Only the prefix is compared, as the cause that follows comes from SQLite and depends on
    // which write fails first.
    EXPECT_TRUE(
        db.error().text().starts_with("upgrading schema version 1 to 4: "))
        << db.error().text();
  }
  // The version and the table list must both be those of version 1, since the upgrade changes them
  // in a single transaction.
  EXPECT_EQ(RawSql(path_, "PRAGMA user_version"), "1");
  EXPECT_EQ(RawSql(path_, "SELECT group_concat(name) FROM sqlite_schema"),
            "bindings");
  EXPECT_EQ(RawSql(path_, "SELECT count(*) FROM bindings"),
            std::to_string(bindings.size()));
  // With the limit gone, the same file opens and upgrades, so the failed attempt left nothing
  // behind that stands in the way.
  std::unique_ptr<StateFile> db = MustOpen(path_);
  ASSERT_TRUE(db);
  Result<std::vector<Binding>> loaded = LoadAll(*db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, bindings);
}

// A version-3 file of many memo records, as the bot of that version left
// it, holding one binding.
void WriteVersionThree(const std::string& path, int memos) {
  // The recursive query counts from 1 to `memos` and uses the count as message ID, memo name and
  // sequence number alike, so the newest record is the one with the highest number. Each digest is
  // 32 random bytes.
  std::string sql = std::string(kTable) + kMemosTable + kUpdatesTable +
                    "INSERT INTO bindings VALUES (7, x'746f6b', 1700000000);"
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                    "FROM n WHERE i < " +
                    std::to_string(memos) +
                    ") INSERT INTO memos SELECT -100, i, 'memos/' || i, 7, "
                    "randomblob(32), i FROM n;";
  OfVersion(3, sql)(path);
}

// The upgrade that makes the memos table anew is one transaction: a kill at
// any moment of it, or a commit that fails, leaves a file that opens with
// every record, each a thread of its own.
TEST_F(StateFileTest, AnUpgradeOfTheMemosTableIsWholeOrNotAtAll) {
  // So many rows make the upgrade take long enough for kills at different delays to land inside
  // it.
  constexpr int kMemos = 20000;
  const std::string pristine = dir_.path() + "/pristine.db";
  WriteVersionThree(pristine, kMemos);
  // Puts the untouched version 3 file back at path_. A log left by a killed process belongs to the
  // previous copy and is removed first, so that SQLite cannot take it for the new file's.
  const auto copy = [&] {
    std::filesystem::remove(path_ + "-wal");
    std::filesystem::copy_file(
        pristine, path_, std::filesystem::copy_options::overwrite_existing);
    chmod(path_.c_str(), 0600);
  };
  // Opens the file, which finishes or repeats the upgrade if that is still needed, and checks that
  // no record was lost. An ASSERT in here leaves only the lambda, not the test.
  const auto expect_whole = [&] {
    std::unique_ptr<StateFile> db = MustOpen(path_);
    ASSERT_TRUE(db);
    Result<std::vector<StoredMemo>> memos = LoadMemos(*db);
    ASSERT_TRUE(memos) << memos.error().text();
    ASSERT_EQ(memos->size(), static_cast<size_t>(kMemos));
    EXPECT_EQ(memos->back().record.memo, "memos/" + std::to_string(kMemos));
    // thread() falls back to the memo itself when root is empty, which is what the upgrade writes
    // for old records.
    EXPECT_EQ(memos->back().record.thread(), memos->back().record.memo);
    Result<std::vector<Binding>> loaded = LoadAll(*db);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->size(), 1u);
  };
  // First the commit that fails, once; the kills follow in the loop below.
  copy();
  {
    FileSizeLimit full(0);
    Result<std::unique_ptr<StateFile>> db = StateFile::Open(path_);
    ASSERT_FALSE(db);
    EXPECT_TRUE(
        db.error().text().starts_with("upgrading schema version 3 to 4: "))
        << db.error().text();
  }
  // Read with plain SQL before expect_whole, whose open would upgrade the file and hide the
  // version that the failure left.
  EXPECT_EQ(RawSql(path_, "PRAGMA user_version"), "3");
  expect_whole();
  // The kills come 0, 4, 8 and so on up to 28 milliseconds after the fork, each time on a fresh
  // copy.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    copy();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)StateFile::Open(path_);
      // _exit ends the child without the exit handlers and buffered output that it shares with the
      // test program it was forked from.
      _exit(0);
    }
    usleep(static_cast<useconds_t>(round * 4000));
    // If the child has finished already, its process ID stays reserved until waitpid, so the
    // signal cannot reach another process.
    kill(child, SIGKILL);
    int status = 0;
    // The child must be gone before the file is opened again, as its exclusive lock lasts as long
    // as it does. How it ended is not checked: killed or finished, the file has to be whole.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    expect_whole();
  }
}

// The bindings table is right, but the trigger beside it is not the bot's. The schema is checked
// before any upgrade step, so the version stays 1 and the trigger stays in place.
TEST_F(StateFileTest, ARefusedVersionOneFileIsNotUpgraded) {
  VersionOne(std::string(kTable) +
             "CREATE TRIGGER keep BEFORE INSERT ON bindings "
             "BEGIN SELECT RAISE(IGNORE); END;")(path_);
  EXPECT_FALSE(StateFile::Open(path_));
  EXPECT_EQ(RawSql(path_, "PRAGMA user_version"), "1");
  EXPECT_EQ(RawSql(path_, "SELECT group_concat(name) FROM sqlite_schema"),
            "bindings,keep");
}

TEST_F(StateFileTest, MemoRecordsRoundTripByteForByteInTheirOrder) {
  // In chat 7, message 3 is saved before message 1, the reverse of the primary key's order, so the
  // comparison fails if records come back by key and not by sequence number. The first record has
  // an empty memo and an empty digest, which must be stored as empty values and not as NULL.
  const std::vector<StoredMemo> saved = {
      {{INT64_MIN, INT64_MIN}, {"", INT64_MIN, ""}},
      {{-1001234567890, 1}, {"memos/1", 42, std::string("nul\0inside", 10)}},
      {{-1001234567890, 2}, {"memos/\xff", 42, "\xff\xfe not UTF-8"}},
      {{7, 3}, {"memos/3", 7, "emoji \xF0\x9F\x94\x91 and\ttab\n"}},
      {{7, 1}, {"memos/4", 7, std::string(20000, 'x')}},
      {{INT64_MAX, INT64_MAX}, {"memos/5", INT64_MAX, "last"}},
  };
  {
    std::unique_ptr<StateFile> db = MustOpen(path_);
    ASSERT_TRUE(db);
    for (const StoredMemo& m : saved) {
      ASSERT_TRUE(db->memos().SaveMemo(m.key, m.record, std::nullopt));
    }
  }
  std::unique_ptr<StateFile> db = MustOpen(path_);
  ASSERT_TRUE(db);
  Result<std::vector<StoredMemo>> loaded = LoadMemos(*db);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(*loaded, saved);
}

TEST_F(StateFileTest, MemoRecordsAreReplacedInPlaceUpdatedAndForgotten) {
  {
    std::unique_ptr<StateFile> db = MustOpen(path_);
    ASSERT_TRUE(db);
    // Records 1 to 4 get the sequence numbers 1 to 4. Saving message 2 again uses up 5 but keeps
    // its 2, so message 5 is stored with 6.
    for (int64_t m = 1; m <= 4; ++m) {
      ASSERT_TRUE(db->memos().SaveMemo(
          {1, m}, {"memos/" + std::to_string(m), 9, "v1"}, std::nullopt));
    }
    // Made again, the record keeps its age; the oldest goes with a new one.
    ASSERT_TRUE(
        db->memos().SaveMemo({1, 2}, {"memos/20", 8, "again"}, std::nullopt));
    // Adds message 5 and deletes message 1 in one transaction.
    ASSERT_TRUE(
        db->memos().SaveMemo({1, 5}, {"memos/5", 9, "v1"}, MessageKey{1, 1}));
    ASSERT_TRUE(db->memos().SaveMemoDigest({1, 3}, "edited"));
    // Updating a record that does not exist changes no row and still counts as success.
    ASSERT_TRUE(db->memos().SaveMemoDigest({1, 99}, "nothing to edit"));
  }
  // Message 2 stays the oldest although it was rewritten last, and message 3 has a new digest but
  // its old name and sender.
  const std::vector<StoredMemo> want = {
      {{1, 2}, {"memos/20", 8, "again"}},
      {{1, 3}, {"memos/3", 9, "edited"}},
      {{1, 4}, {"memos/4", 9, "v1"}},
      {{1, 5}, {"memos/5", 9, "v1"}},
  };
  {
    std::unique_ptr<StateFile> db = MustOpen(path_);
    ASSERT_TRUE(db);
    Result<std::vector<StoredMemo>> loaded = LoadMemos(*db);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, want);
    // Keeping fewer deletes the oldest from the file.
    loaded = db->memos().LoadMemos(2);
    ASSERT_TRUE(loaded) << loaded.error().text();
    // Of messages 2, 3, 4 and 5, the trim to two leaves the newest, 4 and 5.
    EXPECT_EQ(*loaded, std::vector<StoredMemo>(want.begin() + 2, want.end()));
    ASSERT_TRUE(
        db->memos().SaveMemo({2, 1}, {"memos/6", 9, "v1"}, std::nullopt));
  }
  // Shows that the trim reached the file itself and that a record saved after it joins the two
  // left. The last ID, 1, is that of the new message in chat 2.
  EXPECT_EQ(RawSql(path_,
                   "SELECT group_concat(message_id) FROM memos "
                   "ORDER BY seq"),
            "4,5,1");
}

TEST_F(StateFileTest, OpenRefusesAFileTheBotDidNotWrite) {
  // These two texts spell out the table shapes that the schema check puts in its errors. A change
  // to a shape's wording there must be made here as well.
  const std::string table_differs =
      "table bindings is not as tarnwick creates it: it must be STRICT with "
      "user_id INTEGER PRIMARY KEY, token BLOB NOT NULL and bound_at INTEGER "
      "NOT NULL, and nothing else";
  // The shape without root, since the cases that use it are files of version 2 and are checked
  // against that version's table.
  const std::string memos_differ =
      "table memos is not as tarnwick creates it: it must be STRICT and "
      "WITHOUT ROWID with chat_id INTEGER, message_id INTEGER, memo TEXT, "
      "user_id INTEGER, content BLOB and seq INTEGER, all NOT NULL, keyed by "
      "chat_id and message_id, and nothing else";
  // The memos table as the bot creates it but for `from`, read as `to`.
  auto memos_with = [](std::string_view from, std::string_view to) {
    // Works on a copy, so each case starts from the right statement and differs from it in one
    // place only. The expectation catches a `from` that no longer occurs after the table text has
    // changed.
    std::string sql = kMemosTable;
    const size_t at = sql.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return sql.replace(at, from.size(), to);
  };
  // Takes the object's type and its quoted name, as the schema check prints them for anything
  // outside the version's tables.
  auto holds = [](const std::string& what) {
    return "not a bindings database as tarnwick writes it: it holds " + what +
           ", which tarnwick never creates";
  };
  // In the cases with rows under a rewritten text, a loose table first takes values that STRICT
  // would refuse, then writable_schema lets its stored statement be overwritten with the right
  // one. The schema check passes by text alone, and the integrity check has to find the rows. The
  // substr cuts the closing semicolon, which sqlite_schema does not store: sizeof counts the
  // ending zero as well, hence 2 and not 1.
  const Refusal cases[] = {
      // Converted on reading, these rows bound user 0 to Alice's token and
      // user 22 to Bob's.
      {"loose table with foreign rows", "bindings.db",
       VersionOne("CREATE TABLE bindings (user_id, token, bound_at);"
                  "INSERT INTO bindings VALUES ('abc', 'tok-alice', 0),"
                  "  (22.9, 'tok bob', 0), (7, NULL, 0);"),
       table_differs},
      {"same columns, not STRICT", "bindings.db",
       VersionOne("CREATE TABLE bindings (user_id INTEGER PRIMARY KEY, token "
                  "BLOB NOT NULL, bound_at INTEGER NOT NULL);"
                  "INSERT INTO bindings VALUES (7, 'text token', '0');"),
       table_differs},
      {"wrong column types", "bindings.db",
       VersionOne("CREATE TABLE bindings (user_id TEXT PRIMARY KEY, token "
                  "TEXT NOT NULL, bound_at REAL NOT NULL) STRICT;"),
       table_differs},
      {"an extra column", "bindings.db",
       VersionOne("CREATE TABLE bindings (  user_id INTEGER PRIMARY KEY,  "
                  "token BLOB NOT NULL,  bound_at INTEGER NOT NULL, note "
                  "TEXT) STRICT;"),
       table_differs},
      // Made every later /start greet while storing nothing.
      {"trigger that drops every insert", "bindings.db",
       VersionOne(std::string(kTable) +
                  "CREATE TRIGGER keep BEFORE INSERT ON bindings "
                  "BEGIN SELECT RAISE(IGNORE); END;"),
       holds("trigger \"keep\"")},
      {"a view", "bindings.db",
       VersionOne(std::string(kTable) +
                  "CREATE VIEW tokens AS SELECT token FROM bindings;"),
       holds("view \"tokens\"")},
      {"an extra index", "bindings.db",
       VersionOne(std::string(kTable) +
                  "CREATE INDEX by_token ON bindings (token);"),
       holds("index \"by_token\"")},
      {"an extra table", "bindings.db",
       VersionOne("CREATE TABLE copy (token BLOB);" + std::string(kTable)),
       holds("table \"copy\"")},
      {"the table without a schema version", "bindings.db", Sql(kTable),
       "not a bindings database: it holds tables of another program and no "
       "schema version"},
      // The table's text rewritten under rows of other types.
      {"rows of other types under the table's text", "bindings.db",
       VersionOne(
           "CREATE TABLE bindings (  user_id INTEGER PRIMARY KEY,  token BLOB "
           "NOT NULL,  bound_at INTEGER NOT NULL);"
           "INSERT INTO bindings VALUES (7, 'text token', 22.9);"
           "PRAGMA writable_schema=ON;"
           "UPDATE sqlite_schema SET sql = '" +
           std::string(kTable).substr(0, sizeof(kTable) - 2) +
           "' WHERE name = 'bindings';"),
       "database disk image is malformed: non-BLOB value in bindings.token"},
      // Version 2: the memos table exactly, beside the bindings table.
      {"version 2 without memos", "bindings.db", VersionTwo(kTable),
       "no such table: memos"},
      {"version 2 without bindings", "bindings.db", VersionTwo(kMemosTable),
       "no such table: bindings"},
      // Converted on reading, a record bound chat 0's message 0 to another
      // memo.
      {"memos not STRICT", "bindings.db",
       VersionTwo(kTable + memos_with(") STRICT, WITHOUT", ") WITHOUT") +
                  "INSERT INTO memos VALUES ('x', 0.5, 'memos/1', 1, 'c', "
                  "1);"),
       memos_differ},
      {"memos with a rowid", "bindings.db",
       VersionTwo(kTable + memos_with(", WITHOUT ROWID", "")), memos_differ},
      {"memos with an extra column", "bindings.db",
       VersionTwo(kTable + memos_with("seq INTEGER NOT NULL,",
                                      "seq INTEGER NOT NULL,  note TEXT,")),
       memos_differ},
      {"memos keyed otherwise", "bindings.db",
       VersionTwo(kTable + memos_with("(chat_id, message_id)", "(message_id)")),
       memos_differ},
      {"an index on memos", "bindings.db",
       VersionTwo(std::string(kTable) + kMemosTable +
                  "CREATE INDEX by_memo ON memos (memo);"),
       holds("index \"by_memo\"")},
      {"a trigger on memos", "bindings.db",
       VersionTwo(std::string(kTable) + kMemosTable +
                  "CREATE TRIGGER keep BEFORE INSERT ON memos "
                  "BEGIN SELECT RAISE(IGNORE); END;"),
       holds("trigger \"keep\"")},
      // Version 1 never had it: such a file was not written by the bot.
      {"version 1 with a memos table", "bindings.db",
       VersionOne(std::string(kTable) + kMemosTable), holds("table \"memos\"")},
      {"memo rows of other types under the table's text", "bindings.db",
       VersionTwo(kTable + memos_with(") STRICT, WITHOUT", ") WITHOUT") +
                  "INSERT INTO memos VALUES (1, 2, x'00ff', 4, 'text', 1.5);"
                  "PRAGMA writable_schema=ON;"
                  "UPDATE sqlite_schema SET sql = '" +
                  std::string(kMemosTable).substr(0, sizeof(kMemosTable) - 2) +
                  "' WHERE name = 'memos';"),
       "database disk image is malformed: non-TEXT value in memos.memo"},
  };
  ExpectRefused(cases);
}

// Makes `path` belong to a user other than this process's.
void GiveAway(const std::string& path) {
  // Needs the privilege to change owners. The new uid is derived from the process's own, so the
  // two always differ; -1 leaves the group as it is, and lchown acts on a symbolic link itself
  // instead of its target.
  ASSERT_EQ(lchown(path.c_str(), geteuid() + 4242, -1), 0) << path;
}

// Makes the parent directory of the path it is given, not the path itself. The mode is set by
// chmod because mkdir filters its argument through the umask, which would usually strip the very
// write bits these cases are about.
MakeFile Directory(mode_t mode) {
  return [mode](const std::string& path) {
    const std::string dir = std::filesystem::path(path).parent_path();
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir.c_str(), mode), 0);
  };
}

TEST_F(StateFileTest, OpenRefusesFilesAndDirectoriesOthersControl) {
  const std::string foreign = std::to_string(geteuid() + 4242);
  const std::string own = std::to_string(geteuid());
  // `dir` may hold the "%s" placeholder, which ExpectRefused fills in when it compares.
  auto too_open = [](const std::string& mode, const std::string& dir) {
    return "permissions " + mode + " of directory \"" + dir +
           "\" are too open: group or others could replace the database in "
           "it (chmod go-w)";
  };
  // A vector and not an array, because the cases that need root are appended to it below.
  std::vector<Refusal> cases = {
      {"file is a symbolic link", "bindings.db",
       [](const std::string& path) {
         { ASSERT_TRUE(MustOpen(path + ".real")); }
         // The link leads to a proper state file, so nothing but the link itself can be the reason
         // for the refusal.
         ASSERT_EQ(symlink((path + ".real").c_str(), path.c_str()), 0);
       },
       "\"%s/bindings.db\" is a symbolic link: give the path of the file "
       "itself"},
      {"log is a symbolic link", "bindings.db",
       [](const std::string& path) {
         { ASSERT_TRUE(MustOpen(path)); }
         // The link's target is an empty private file, which would pass as a log if it lay at the
         // log's own path.
         WriteFile(path + ".elsewhere", "", 0600);
         ASSERT_EQ(
             symlink((path + ".elsewhere").c_str(), (path + "-wal").c_str()),
             0);
       },
       "\"%s/bindings.db-wal\" is a symbolic link: give the path of the "
       "file itself"},
      {"directory writable by group", "shared/bindings.db", Directory(0770),
       too_open("0770", "%s/shared")},
      {"directory writable by all", "shared/bindings.db", Directory(0777),
       too_open("0777", "%s/shared")},
      // Others could not remove the file, but could plant its log.
      {"sticky directory writable by all", "shared/bindings.db",
       Directory(01777), too_open("1777", "%s/shared")},
      {"directory above writable by all", "shared/own/bindings.db",
       [](const std::string& path) {
         // `own` is shared/own. Given that path, Directory makes its parent, "shared", writable by
         // all, and `own` is then made private. The directory that holds the file passes, so the
         // check has to look further up.
         const std::filesystem::path own =
             std::filesystem::path(path).parent_path();
         Directory(0777)(own.string());
         ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
       },
       too_open("0777", "%s/shared")},
  };
  // Only a privileged test can give a file away.
  if (geteuid() == 0) {
    // In each of these the modes are right and the owner alone is wrong.
    const std::vector<Refusal> owners = {
        {"file of another user", "bindings.db",
         [](const std::string& path) {
           { ASSERT_TRUE(MustOpen(path)); }
           // Opened and closed first, so the file is complete and was acceptable until its owner
           // changed.
           GiveAway(path);
         },
         "\"%s/bindings.db\" belongs to uid " + foreign +
             ", not to the bot's user (uid " + own +
             "): it holds users' access tokens (chown it)"},
        {"log of another user", "bindings.db",
         [](const std::string& path) {
           { ASSERT_TRUE(MustOpen(path)); }
           WriteFile(path + "-wal", "", 0600);
           GiveAway(path + "-wal");
         },
         "\"%s/bindings.db-wal\" belongs to uid " + foreign +
             ", not to the bot's user (uid " + own +
             "): it holds users' access tokens (chown it)"},
        {"rollback journal of another user", "bindings.db",
         [](const std::string& path) {
           { ASSERT_TRUE(MustOpen(path)); }
           // A database in WAL mode writes no rollback journal, but SQLite looks for one beside a
           // database it opens, so a stranger's journal has to be refused as well.
           WriteFile(path + "-journal", "", 0600);
           GiveAway(path + "-journal");
         },
         "\"%s/bindings.db-journal\" belongs to uid " + foreign +
             ", not to the bot's user (uid " + own +
             "): it holds users' access tokens (chown it)"},
        {"mark of handled updates of another user", "bindings.db",
         [](const std::string& path) {
           { ASSERT_TRUE(MustOpen(path)); }
           WriteFile(path + "-handled", "", 0600);
           GiveAway(path + "-handled");
         },
         "\"%s/bindings.db-handled\" belongs to uid " + foreign +
             ", not to the bot's user (uid " + own +
             "): it holds users' access tokens (chown it)"},
        {"directory of another user", "theirs/bindings.db",
         [](const std::string& path) {
           // The directory is private to its owner, so the refusal rests on who the owner is and
           // not on the mode.
           Directory(0700)(path);
           GiveAway(std::filesystem::path(path).parent_path());
         },
         "directory \"%s/theirs\" belongs to uid " + foreign +
             ", neither the bot's user (uid " + own +
             ") nor root: its owner could replace the database in it"},
    };
    cases.insert(cases.end(), owners.begin(), owners.end());
  }
  ExpectRefused(cases);
}

TEST_F(StateFileTest, ASharedDirectoryAboveIsSafeWithTheStickyBit) {
  const std::string shared = dir_.path() + "/shared";
  // "/x" is a dummy last part, because Directory makes the parent of its argument; no file of that
  // name is made.
  Directory(01777)(shared + "/x");
  const std::string own = shared + "/own";
  // The sticky bit on the directory above keeps other users from renaming or removing this one, so
  // nobody else can put another in its place. The same bit does not help on the directory that
  // holds the file itself, which is refused in the cases before.
  ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
  std::unique_ptr<StateFile> db = MustOpen(own + "/bindings.db");
  ASSERT_TRUE(db);
  EXPECT_TRUE(db->bindings().Save(1, "tok"));
}

// As a service manager lays out the state directory of a dynamic user.
TEST_F(StateFileTest, ADirectoryReachedThroughASymbolicLinkServes) {
  const std::string real = dir_.path() + "/private/tarnwick";
  std::filesystem::create_directories(real);
  const std::string linked = dir_.path() + "/tarnwick";
  // The target is relative and is resolved from the directory that holds the link, here dir_.
  ASSERT_EQ(symlink("private/tarnwick", linked.c_str()), 0);
  {
    std::unique_ptr<StateFile> db = MustOpen(linked + "/bindings.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->bindings().Save(1, "tok"));
  }
  // Looked up through the real directory, to show that the file was made there.
  EXPECT_EQ(ModeOf(real + "/bindings.db"), 0600);
  std::unique_ptr<StateFile> db = MustOpen(linked + "/bindings.db");
  ASSERT_TRUE(db);
  Result<std::vector<Binding>> loaded = LoadAll(*db);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->size(), 1u);
  // Each save checks that the file is still in place, and that check too must get through the
  // linked directory.
  EXPECT_TRUE(db->bindings().Save(2, "tok"));
}

TEST_F(StateFileTest, SaveFailsOnceTheFileOrItsLogIsDeletedOrReplaced) {
  // Each change is made while the file is open. SQLite would go on writing to the deleted or
  // replaced file through its open descriptors without an error, so the loss shows only if the
  // path is compared with the file that was opened.
  const struct {
    std::string name;
    std::function<void(const std::string& path)> change;
    // A suffix to the database's path: empty for the database itself, "-wal" for its log. With
    // both deleted, the database is the one named.
    std::string gone;  // which file the error names
  } cases[] = {
      {"file and log deleted",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::remove(path + "-wal");
       },
       ""},
      {"file deleted",
       [](const std::string& path) { std::filesystem::remove(path); }, ""},
      {"log deleted",
       [](const std::string& path) { std::filesystem::remove(path + "-wal"); },
       "-wal"},
      {"file replaced",
       [](const std::string& path) {
         { ASSERT_TRUE(MustOpen(path + ".new")); }
         // The newcomer is a valid state file of its own, so only its identity gives it away.
         // Renaming puts it in place in one step.
         std::filesystem::rename(path + ".new", path);
       },
       ""},
      {"log replaced",
       [](const std::string& path) {
         WriteFile(path + ".new", "", 0600);
         std::filesystem::rename(path + ".new", path + "-wal");
       },
       "-wal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.path() + "/bindings.db";
    std::unique_ptr<StateFile> db = MustOpen(path);
    ASSERT_TRUE(db);
    // A save that succeeds first, so the failures below can only come from the change.
    ASSERT_TRUE(db->bindings().Save(1, "before"));
    c.change(path);
    const std::string want =
        "\"" + path + c.gone +
        "\" was deleted or replaced while tarnwick runs: the binding is kept "
        "in memory only, until a restart";
    // Two saves, to show that the error lasts and is not reported just once.
    for (int64_t user : {2, 3}) {
      Result<void> saved = db->bindings().Save(user, "tok-after");
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().text(), want);
    }
    // The same error with the phrase that the memo calls hand to the check, so a user can tell
    // which kind of state is no longer stored.
    const std::string memo_kept =
        "\"" + path + c.gone +
        "\" was deleted or replaced while tarnwick runs: the memo's record is "
        "kept in memory only, until a restart";
    // The empty braces are an absent `forget`, so this is a plain save of one record.
    Result<void> saved = db->memos().SaveMemo({1, 1}, {"memos/1", 1, "c"}, {});
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), memo_kept);
    saved = db->memos().SaveMemoDigest({1, 1}, "edited");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text(), memo_kept);
  }
}

TEST_F(StateFileTest, OpenRefusesACorruptFile) {
  {
    std::unique_ptr<StateFile> db = MustOpen(path_);
    ASSERT_TRUE(db);
    // Two hundred tokens of 100 bytes come to about 20,000 bytes, more than four pages of 4096, so
    // the bindings take up several pages to damage.
    for (int i = 0; i < 200; ++i)
      ASSERT_TRUE(db->bindings().Save(i, std::string(100, 'x')));
  }
  // Closing checkpointed everything into the main file; scribble over the
  // table's pages past the header page.
  std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
  // Skips the first page and 8 bytes of the second. The file's header and the schema's own page
  // stay intact, so the file still opens as a database and the damage is met in the pages after
  // it.
  file.seekp(4096 + 8);
  file << std::string(3 * 4096, '\x5a');
  file.close();
  Result<std::unique_ptr<StateFile>> db = StateFile::Open(path_);
  ASSERT_FALSE(db);
  // Only the beginning is compared, as the detail after it depends on which damage is found first.
  EXPECT_TRUE(db.error().text().starts_with("database disk image is malformed"))
      << db.error().text();
}

// Makes this process bound by file modes even if it runs as root, as the
// bot does under a dynamic user. Irreversible: for a death test's child.
void DropFileModeOverride() {
  // The process ID 0 means the caller itself. This version of the header takes two blocks of 32
  // bits for each capability set, hence the array of two.
  __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  syscall(SYS_capget, &header, data);
  const uint32_t override =
      (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  // Both capabilities have numbers below 32, so they are in the first block. Clearing them in the
  // permitted set as well is what makes the change final: the process cannot raise them again.
  data[0].effective &= ~override;
  data[0].permitted &= ~override;
  syscall(SYS_capset, &header, data);
}

TEST_F(StateFileTest, OpenRefusesWhatTheModesForbidItToWrite) {
  const std::string locked = dir_.path() + "/locked";
  // Mode 0500 lets the owner list and enter the directory but create nothing in it.
  mkdir(locked.c_str(), 0500);
  const std::string read_only = dir_.path() + "/read-only.db";
  { ASSERT_TRUE(MustOpen(read_only)); }
  // The file was made while still writable, so it is valid in all but its mode.
  chmod(read_only.c_str(), 0400);
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {locked + "/bindings.db",
       "directory \"" + locked + "\" is not writable: permission denied"},
      {read_only, "open \"" + read_only + "\": permission denied"},
  };
  for (const auto& c : cases) {
    // The statement runs in a child process, so the capabilities are lost there and not in the
    // test program. The child prints Open's error to stderr, where the pattern is matched, and
    // exits with 0 only if the file was refused.
    EXPECT_EXIT(
        {
          DropFileModeOverride();
          Result<std::unique_ptr<StateFile>> db = StateFile::Open(c.path);
          std::fprintf(stderr, "%s\n",
                       db ? "opened" : db.error().text().c_str());
          std::_Exit(db ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "^" + c.error + "\n");
  }
}

TEST_F(StateFileTest, FailedWriteIsReportedAndLaterWritesStillWork) {
  std::unique_ptr<StateFile> db = MustOpen(path_);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->bindings().Save(1, "kept"));
  {
    // The disk is full: the log cannot grow.
    FileSizeLimit full(std::filesystem::file_size(path_ + "-wal"));
    Result<void> saved = db->bindings().Save(2, "lost");
    ASSERT_FALSE(saved);
    // Which of the two SQLite reports depends on the error that the failed write gives it, so
    // either is accepted.
    EXPECT_TRUE(saved.error().text() == "database or disk is full" ||
                saved.error().text() == "disk I/O error")
        << saved.error().text();
    // The token that was not stored must not turn up in the error, which may end up in a log.
    EXPECT_EQ(saved.error().text().find("lost"), std::string::npos);
  }
  // The limit ended with the block, and the connection must be usable again without being
  // reopened.
  ASSERT_TRUE(db->bindings().Save(3, "after"));
  // Closed on a line of its own because an assignment alone would open the new one first, while
  // the old one still held the lock.
  db.reset();
  db = MustOpen(path_);
  Result<std::vector<Binding>> loaded = LoadAll(*db);
  ASSERT_TRUE(loaded);
  // User 2's failed save left no row, so user 3's binding comes right after user 1's.
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].token, "kept");
  EXPECT_EQ((*loaded)[1].token, "after");
}

// A VFS in front of the default one that records, per file, every write and
// every sync, so a test can see whether a commit reached stable storage.
class SyncRecorder {
 public:
  enum class Event { kWrite, kSync };

  // Starts from a copy of the default VFS, so whatever is not replaced here goes straight to the
  // real functions. Registering it as the default puts it under every connection opened later
  // without a VFS name, as StateFile opens its own.
  SyncRecorder() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "sync-recorder";
    // SQLite allocates this many bytes for each open file: the wrapper first, then the room that
    // the real VFS needs for its own file.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    // Gives Open, which is a static function, the way back to this object.
    vfs_.pAppData = this;
    vfs_.xOpen = &SyncRecorder::Open;
    sqlite3_vfs_register(&vfs_, /*makeDflt=*/1);
  }
  // Restores the former default. A connection opened through the recorder must be gone by now, so
  // the tests declare the recorder before the database, which is then destroyed first.
  ~SyncRecorder() {
    sqlite3_vfs_unregister(&vfs_);
    sqlite3_vfs_register(real_, 1);
  }

  // What happened to files whose names end in `suffix`, in order.
  std::vector<Event> EventsOf(std::string_view suffix) {
    // The result is a copy taken under the lock, so a caller can keep it and compare it with a
    // later one. An empty suffix matches every file.
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const auto& [name, event] : events_) {
      if (name.ends_with(suffix)) out.push_back(event);
    }
    return out;
  }

 private:
  // SQLite sees only a sqlite3_file pointer and casts it, so `base` has to be the first member.
  // The real VFS's file lies directly behind this struct, in the memory that szOsFile asked for,
  // which is where real() points.
  struct File {
    sqlite3_file base;
    SyncRecorder* recorder;
    std::string* name;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  void Record(const std::string& name, Event event) {
    std::lock_guard lock(mu_);
    events_.emplace_back(name, event);
  }

  static File* Of(sqlite3_file* f) { return reinterpret_cast<File*>(f); }

  // Opens the real file behind the wrapper, then gives the wrapper a method table that records
  // writes and syncs and passes each call on.
  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f,
                  int flags, int* out_flags) {
    auto* self = static_cast<SyncRecorder*>(vfs->pAppData);
    File* file = Of(f);
    file->recorder = self;
    // SQLite passes a null name for a temporary file, which is recorded under an empty one. The
    // string belongs to the open file and is freed in xClose.
    file->name = new std::string(name ? name : "");
    // Left null, this tells SQLite that there is nothing to close.
    file->base.pMethods = nullptr;
    const int rc =
        self->real_->xOpen(self->real_, name, file->real(), flags, out_flags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open. Only when the real
    // open set none will no close follow, so the name is freed here.
    if (file->real()->pMethods == nullptr) {
      delete file->name;
      return rc;
    }
    // One table serves all open files, so it holds nothing that belongs to a single file: each
    // wrapper finds the real method through its own real(). Opening another file just fills in the
    // same functions again.
    self->methods_ = *file->real()->pMethods;
    self->methods_.xClose = [](sqlite3_file* f) {
      File* file = Of(f);
      const int rc = file->real()->pMethods->xClose(file->real());
      delete file->name;
      return rc;
    };
    // The calls that record nothing need wrappers too: the real methods expect the file that lies
    // behind the wrapper, not the wrapper itself.
    self->methods_.xRead = [](sqlite3_file* f, void* p, int n,
                              sqlite3_int64 o) {
      return Of(f)->real()->pMethods->xRead(Of(f)->real(), p, n, o);
    };
    self->methods_.xWrite = [](sqlite3_file* f, const void* p, int n,
                               sqlite3_int64 o) {
      // Recorded before the real call, so a write that then fails is listed as well.
      Of(f)->recorder->Record(*Of(f)->name, Event::kWrite);
      return Of(f)->real()->pMethods->xWrite(Of(f)->real(), p, n, o);
    };
    self->methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return Of(f)->real()->pMethods->xTruncate(Of(f)->real(), size);
    };
    self->methods_.xSync = [](sqlite3_file* f, int flags) {
      Of(f)->recorder->Record(*Of(f)->name, Event::kSync);
      return Of(f)->real()->pMethods->xSync(Of(f)->real(), flags);
    };
    self->methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return Of(f)->real()->pMethods->xFileSize(Of(f)->real(), size);
    };
    self->methods_.xLock = [](sqlite3_file* f, int level) {
      return Of(f)->real()->pMethods->xLock(Of(f)->real(), level);
    };
    self->methods_.xUnlock = [](sqlite3_file* f, int level) {
      return Of(f)->real()->pMethods->xUnlock(Of(f)->real(), level);
    };
    self->methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return Of(f)->real()->pMethods->xCheckReservedLock(Of(f)->real(), out);
    };
    self->methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return Of(f)->real()->pMethods->xFileControl(Of(f)->real(), op, arg);
    };
    self->methods_.xSectorSize = [](sqlite3_file* f) {
      return Of(f)->real()->pMethods->xSectorSize(Of(f)->real());
    };
    self->methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return Of(f)->real()->pMethods->xDeviceCharacteristics(Of(f)->real());
    };
    // The database runs without shared memory, and memory-mapped I/O is off.
    self->methods_.iVersion = 1;
    f->pMethods = &self->methods_;
    return rc;
  }

  // The former default VFS, which does the actual work and is registered again at the end.
  sqlite3_vfs* real_;
  // SQLite keeps the address of this while it is registered, so the object must stay where it is.
  sqlite3_vfs vfs_;
  sqlite3_io_methods methods_;
  std::mutex mu_;
  // The events of all files in one list, in the order they happened; EventsOf picks out those of
  // one kind of file.
  std::vector<std::pair<std::string, Event>> events_;
};

TEST_F(StateFileTest, EverySaveIsSyncedBeforeItReturns) {
  // Has to exist before the file is opened, since a connection takes the VFS that is the default
  // at that moment.
  SyncRecorder recorder;
  std::unique_ptr<StateFile> db = MustOpen(path_);
  ASSERT_TRUE(db);
  for (int i = 0; i < 5; ++i) {
    // Counted anew in each round, so that every single save has to bring a sync of its own and
    // cannot pass on an earlier one's.
    const size_t syncs_before = std::ranges::count(recorder.EventsOf("-wal"),
                                                   SyncRecorder::Event::kSync);
    ASSERT_TRUE(db->bindings().Save(i, "tok"));
    const std::vector<SyncRecorder::Event> log = recorder.EventsOf("-wal");
    ASSERT_FALSE(log.empty());
    // The commit's frames were written and then synced, with nothing
    // written after the last sync.
    EXPECT_EQ(log.back(), SyncRecorder::Event::kSync) << i;
    EXPECT_GT(std::ranges::count(log, SyncRecorder::Event::kSync),
              static_cast<long>(syncs_before))
        << i;
  }
}

TEST_F(StateFileTest, RecordsNumberedToTheLimitAreRefusedNotWrapped) {
  // The record has the largest sequence number that 64 signed bits can hold. The upgrade from
  // version 2 carries it over unchanged, and the store takes it as its highest number.
  VersionTwo(std::string(kTable) + kMemosTable +
             "INSERT INTO memos VALUES (1, 1, 'memos/1', 7, x'', "
             "9223372036854775807);")(path_);
  std::unique_ptr<StateFile> db = MustOpen(path_);
  ASSERT_TRUE(db);
  // A new record would need one number more, which does not exist. A wrapped one would be negative
  // and sort as the oldest, so the save is refused.
  Result<void> saved =
      db->memos().SaveMemo({1, 2}, {"memos/2", 7, ""}, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text(),
            "the memo records' sequence numbers are used up");
  // Changing a digest takes no new number and so still works.
  EXPECT_TRUE(db->memos().SaveMemoDigest({1, 1}, "edited"));
}

// A memo's record may be lost at a power cut; a binding may not, even when
// written between records.
TEST_F(StateFileTest, MemoRecordsAreNotSyncedAndBindingsStillAre) {
  SyncRecorder recorder;
  std::unique_ptr<StateFile> db = MustOpen(path_);
  ASSERT_TRUE(db);
  // The empty suffix counts the syncs of every file, not just the log's, so a sync of the database
  // itself would be noticed too.
  auto syncs = [&] {
    return std::ranges::count(recorder.EventsOf(""),
                              SyncRecorder::Event::kSync);
  };
  auto wal_writes = [&] {
    return std::ranges::count(recorder.EventsOf("-wal"),
                              SyncRecorder::Event::kWrite);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const long syncs_before = syncs();
    const long writes_before = wal_writes();
    for (int64_t m = 0; m < 40; ++m) {
      const MessageKey key = {round, m};
      // Each save also deletes the record of the same message ID from the round before. In round 0
      // that is chat -1, which has no records, and deleting nothing succeeds.
      ASSERT_TRUE(db->memos().SaveMemo(key,
                                       {"memos/" + std::to_string(m), 1, "c"},
                                       MessageKey{round - 1, m}));
      ASSERT_TRUE(db->memos().SaveMemoDigest(key, "edited"));
    }
    // Written to the log, never synced.
    EXPECT_GE(wal_writes() - writes_before, 80);
    EXPECT_EQ(syncs(), syncs_before);
    // The binding must be synced although the memo calls just before it turned full syncing off on
    // the same connection.
    ASSERT_TRUE(db->bindings().Save(round, "tok"));
    const std::vector<SyncRecorder::Event> log = recorder.EventsOf("-wal");
    // The sync covers the log as a whole, so the memo records written before the binding reach
    // stable storage with it.
    EXPECT_EQ(log.back(), SyncRecorder::Event::kSync);
    EXPECT_GT(syncs(), syncs_before);
  }
}

}  // namespace
}  // namespace tarnwick::state
