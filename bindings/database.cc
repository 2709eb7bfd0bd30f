#include "bindings/database.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <system_error>

#include "error/system_message.h"
#include "text/quote.h"

namespace tarnwick::bindings {
namespace {

// The tables, exactly as sqlite_schema keeps the statements that create
// them; a file whose tables read otherwise was not written by this code.
constexpr char kCreateBindings[] =
    "CREATE TABLE bindings ("
    "  user_id INTEGER PRIMARY KEY,"  // Telegram user ID
    "  token BLOB NOT NULL,"          // note-server access token
    "  bound_at INTEGER NOT NULL"     // Unix time of the /start
    ") STRICT";
// Without a rowid the key is the table's only b-tree: one page written per
// record, no index beside it.
constexpr char kCreateMemos[] =
    "CREATE TABLE memos ("
    "  chat_id INTEGER NOT NULL,"     // Telegram chat of the message
    "  message_id INTEGER NOT NULL,"  // the message's ID in its chat
    "  memo TEXT NOT NULL,"           // name of the memo it made
    "  user_id INTEGER NOT NULL,"     // Telegram user ID of its sender
    "  content BLOB NOT NULL,"        // digest of the memo's content
    "  seq INTEGER NOT NULL,"         // order of recording: lowest go first
    "  PRIMARY KEY (chat_id, message_id)"
    ") STRICT, WITHOUT ROWID";

// A table of the schema: its name, the statement that creates it, and its
// shape in words for a refusal.
struct Table {
  const char* name;
  const char* sql;
  const char* shape;
};

constexpr Table kBindingsTable = {
    "bindings", kCreateBindings,
    "STRICT with user_id INTEGER PRIMARY KEY, token BLOB NOT NULL and "
    "bound_at INTEGER NOT NULL"};
constexpr Table kMemosTable = {
    "memos", kCreateMemos,
    "STRICT and WITHOUT ROWID with chat_id INTEGER, message_id INTEGER, memo "
    "TEXT, user_id INTEGER, content BLOB and seq INTEGER, all NOT NULL, keyed "
    "by chat_id and message_id"};
// Version 1 held bindings only; version 2 added the memos that messages
// made.
constexpr Table kVersion1[] = {kBindingsTable};
constexpr Table kVersion2[] = {kBindingsTable, kMemosTable};

std::span<const Table> TablesOf(int version) {
  if (version == 1) return kVersion1;
  return kVersion2;
}

// A column that a load reads, and the one storage type this code writes.
struct Column {
  const char* name;
  int type;
};

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(
      fmt::format("{} {}: {}", op, text::Quote(path), SystemMessage(err)));
}

// Refuses a file that group or others may reach, as ssh does with a key.
Result<void> CheckPrivate(const std::string& file, const struct stat& st) {
  if ((st.st_mode & 077) == 0) return {};
  return Fail(fmt::format(
      "permissions {:04o} of {} are too open: it holds users' access tokens "
      "and must be private to its owner (chmod 600)",
      st.st_mode & 07777, text::Quote(file)));
}

// Refuses a file of another user: SQLite, run as root, would give the
// companions it creates to that user, tokens and all.
Result<void> CheckOwner(const std::string& file, const struct stat& st) {
  if (st.st_uid == geteuid()) return {};
  return Fail(fmt::format(
      "{} belongs to uid {}, not to the bot's user (uid {}): it holds users' "
      "access tokens (chown it)",
      text::Quote(file), st.st_uid, geteuid()));
}

// Refuses a symbolic link or anything but a regular file, then a file that
// is not the bot's own and private.
Result<void> CheckFile(const std::string& file, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return Fail(
        fmt::format("{} is a symbolic link: give the path of the file itself",
                    text::Quote(file)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(fmt::format("{} is not a regular file", text::Quote(file)));
  }
  if (Result<void> ok = CheckOwner(file, st); !ok) return ok;
  return CheckPrivate(file, st);
}

// Refuses a directory in which someone other than the bot's user (or root)
// could remove, rename or plant files, as ssh does. The sticky bit, which
// stops others from renaming what they do not own, makes a directory above
// the file's safe (as /tmp), but not the file's own: there others could
// still plant a companion before SQLite creates it.
Result<void> CheckDirectory(const std::string& dir, const struct stat& st,
                            bool holds_file) {
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Fail(fmt::format(
        "directory {} belongs to uid {}, neither the bot's user (uid {}) nor "
        "root: its owner could replace the database in it",
        text::Quote(dir), st.st_uid, geteuid()));
  }
  const bool shared = (st.st_mode & 022) != 0;
  if (!shared || (!holds_file && (st.st_mode & S_ISVTX) != 0)) return {};
  return Fail(fmt::format(
      "permissions {:04o} of directory {} are too open: group or others "
      "could replace the database in it (chmod go-w)",
      st.st_mode & 07777, text::Quote(dir)));
}

// Checks the directory that holds the file and every directory above it.
Result<void> CheckDirectories(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Fail(fmt::format("directory {} does not exist", text::Quote(dir)));
    }
    return Fail(SystemError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("{} is not a directory", text::Quote(dir)));
  }
  if (Result<void> ok = CheckDirectory(dir, st, true); !ok) return ok;
  std::error_code error;
  std::filesystem::path above = std::filesystem::canonical(dir, error);
  if (error) return Fail(SystemError("resolve", dir, error.value()));
  while (above != above.parent_path()) {
    above = above.parent_path();
    if (stat(above.c_str(), &st) != 0) {
      return Fail(SystemError("stat", above.string(), errno));
    }
    if (Result<void> ok = CheckDirectory(above.string(), st, false); !ok) {
      return ok;
    }
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("directory {} is not writable: {}",
                            text::Quote(dir), SystemMessage(errno)));
  }
  return {};
}

// Makes the new file's directory entry durable.
Result<void> SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", dir, errno));
  const bool synced = fsync(fd) == 0;
  const int err = errno;
  close(fd);
  if (!synced) return Fail(SystemError("sync", dir, err));
  return {};
}

// The first problem that an integrity check reports, on one line: its
// report may span many lines under a "*** in database main ***" heading.
std::string FirstProblem(std::string_view report) {
  while (!report.empty()) {
    const size_t end = report.find('\n');
    const std::string_view line = report.substr(0, end);
    if (!line.empty() && !line.starts_with("***")) return std::string(line);
    if (end == std::string_view::npos) break;
    report.remove_prefix(end + 1);
  }
  return "integrity check failed";
}

// The name of a value's storage type, as typeof() gives it.
const char* TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

// The error for the first value of the current row of `select` whose type
// is not its column's, or nothing. The types are checked before any value
// is read: reading a column converts it, and a converted value is not what
// was written.
std::optional<Error> WrongType(sqlite3_stmt* select,
                               std::span<const Column> columns,
                               std::string_view row) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const int type = sqlite3_column_type(select, static_cast<int>(i));
    if (type == columns[i].type) continue;
    return Error(fmt::format(
        "a stored {} has a {} of type {}, which tarnwick never writes (it "
        "writes {})",
        row, columns[i].name, TypeName(type), TypeName(columns[i].type)));
  }
  return std::nullopt;
}

// The bytes of a blob or text column, empty ones included.
std::string_view ViewOf(sqlite3_stmt* select, int i) {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(select, i));
  const int size = sqlite3_column_bytes(select, i);
  return data ? std::string_view(data, size) : std::string_view();
}

// A pointer to the bytes of `value` that is never null: an empty view may
// have no data pointer, and a null blob or text is NULL.
const char* DataOf(std::string_view value) {
  return value.empty() ? "" : value.data();
}

}  // namespace

// The directory is checked first: once nobody else may write in it, and
// nobody could have written in the directories above it, the file found
// at the path is the one SQLite opens. The checks of the file are made on
// its open descriptor, which is closed before SQLite takes its locks
// (closing any descriptor of a file drops this process's locks on it).
Result<Database::FileId> Database::PrepareFile(const std::string& path) {
  const std::filesystem::path parent =
      std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (Result<void> ok = CheckDirectories(dir); !ok) return Fail(ok.error());

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // Checked before opening too, so that the refusal says why even where
    // the open would fail for want of permission.
    if (Result<void> ok = CheckFile(path, st); !ok) return Fail(ok.error());
    const int fd =
        open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open", path, errno));
    const bool stated = fstat(fd, &st) == 0;
    const int err = errno;
    close(fd);
    if (!stated) return Fail(SystemError("stat", path, err));
    if (Result<void> ok = CheckFile(path, st); !ok) return Fail(ok.error());
    const FileId id = {st.st_dev, st.st_ino};
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      const std::string companion = path + suffix;
      if (lstat(companion.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Fail(SystemError("stat", companion, errno));
      }
      if (Result<void> ok = CheckFile(companion, st); !ok) {
        return Fail(ok.error());
      }
    }
    return id;
  }
  if (errno != ENOENT) return Fail(SystemError("stat", path, errno));

  const int fd = open(path.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("create", path, errno));
  // The umask may have taken bits from 0600 too; it never adds any.
  const bool made =
      fchmod(fd, 0600) == 0 && fsync(fd) == 0 && fstat(fd, &st) == 0;
  const int err = errno;
  close(fd);
  if (!made) return Fail(SystemError("create", path, err));
  if (Result<void> ok = SyncDirectory(dir); !ok) return Fail(ok.error());
  return FileId{st.st_dev, st.st_ino};
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path,
                                                 MemoTable memos) {
  Result<FileId> prepared = PrepareFile(path);
  if (!prepared) return Fail(prepared.error());
  // SQLite is given the file in its directory's resolved path: it refuses a
  // symbolic link anywhere in the path it is given (as a state directory
  // may be one), and the file itself was checked to be none. With the
  // directory in front, ":memory:" and "file:" are plain names too.
  std::error_code error;
  const std::filesystem::path given(path);
  const std::filesystem::path dir = std::filesystem::canonical(
      given.has_parent_path() ? given.parent_path() : ".", error);
  if (error) return Fail(SystemError("resolve", path, error.value()));
  const std::string file = (dir / given.filename()).string();
  sqlite3* db = nullptr;
  // Every use of the connection holds mu_, so SQLite's own lock around
  // each call (seven a row while loading) would only cost.
  const int rc = sqlite3_open_v2(
      file.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
      nullptr);
  // The handle must be closed even when opening failed.
  std::unique_ptr<Database> database(new Database(db, path));
  if (rc != SQLITE_OK) {
    if (db == nullptr) return Fail(std::string(sqlite3_errstr(rc)));
    return Fail(database->Failure(rc));
  }
  sqlite3_extended_result_codes(db, 1);
  // The schema is checked to hold nothing but the tables; should anything
  // else slip through, this connection neither fires triggers nor runs
  // functions that the schema names, and cannot write the schema itself.
  sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);

  // SQLite opened the file by its path again: it must be the one checked.
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 ||
      FileId{st.st_dev, st.st_ino} != *prepared) {
    return Fail(fmt::format("{} was replaced while it was being opened",
                            text::Quote(path)));
  }
  if (Result<void> ok = database->CheckInPlace("the binding"); !ok) {
    return Fail(ok.error());
  }

  // Exclusive locking, set before the first access: the lock is taken when
  // the file is first read and held until close, and the WAL index lives in
  // this process's memory, so there is no -shm file. Another process gets
  // SQLITE_BUSY at once (no busy timeout).
  if (Result<void> ok = database->Exec("PRAGMA locking_mode=EXCLUSIVE"); !ok) {
    return Fail(ok.error());
  }
  Result<std::string> mode = database->QueryText("PRAGMA journal_mode=WAL");
  if (!mode) return Fail(mode.error());
  if (*mode != "wal") {
    return Fail(
        fmt::format("cannot use a write-ahead log (journal mode {})", *mode));
  }
  // FULL syncs the log at every commit: in WAL mode NORMAL would let the
  // last commits roll back after a power loss. Memo records switch to
  // NORMAL for their own commits (see Synchronous).
  if (Result<void> ok = database->Exec("PRAGMA synchronous=FULL"); !ok) {
    return Fail(ok.error());
  }
  if (Result<void> ok = database->UseSchema(memos); !ok) {
    return Fail(ok.error());
  }
  if (database->version_ >= 2) {
    Result<std::string> last =
        database->QueryText("SELECT coalesce(max(seq), 0) FROM memos");
    if (!last) return Fail(last.error());
    database->last_seq_ = std::stoll(*last);
  }

  // SQLite has opened (or created) the write-ahead log by now and keeps it
  // open while the connection lives; Save checks that it stays in place.
  const std::string wal = path + "-wal";
  if (lstat(wal.c_str(), &st) != 0) {
    return Fail(SystemError("stat", wal, errno));
  }
  if (Result<void> ok = CheckFile(wal, st); !ok) return Fail(ok.error());
  database->wal_ = {st.st_dev, st.st_ino};

  struct Statement {
    const char* sql;
    sqlite3_stmt** statement;
  };
  const Statement binding_statements[] = {
      {"INSERT OR REPLACE INTO bindings (user_id, token, bound_at) "
       "VALUES (?1, ?2, ?3)",
       &database->insert_},
  };
  const Statement memo_statements[] = {
      // A record made again keeps its age, as in memory.
      {"INSERT INTO memos (chat_id, message_id, memo, user_id, content, seq) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (chat_id, message_id) DO "
       "UPDATE SET memo = excluded.memo, user_id = excluded.user_id, "
       "content = excluded.content",
       &database->insert_memo_},
      {"UPDATE memos SET content = ?3 WHERE chat_id = ?1 AND message_id = ?2",
       &database->update_memo_},
      {"DELETE FROM memos WHERE chat_id = ?1 AND message_id = ?2",
       &database->delete_memo_},
  };
  std::span<const Statement> memo_span;
  if (database->version_ >= 2) memo_span = memo_statements;
  for (std::span<const Statement> statements :
       {std::span<const Statement>(binding_statements), memo_span}) {
    for (const auto& [sql, statement] : statements) {
      const int prepared = sqlite3_prepare_v2(db, sql, -1, statement, nullptr);
      if (prepared != SQLITE_OK) return Fail(database->Failure(prepared));
    }
  }
  return database;
}

Database::~Database() {
  for (sqlite3_stmt* statement :
       {insert_, insert_memo_, update_memo_, delete_memo_}) {
    sqlite3_finalize(statement);
  }
  sqlite3_close_v2(db_);
}

Result<void> Database::UseSchema(MemoTable memos) {
  Result<std::string> version = QueryText("PRAGMA user_version");
  if (!version) return Fail(version.error());
  int found = std::stoi(*version);
  if (found > kSchemaVersion) {
    return Fail(fmt::format(
        "schema version {} is newer than this tarnwick knows ({}); run a "
        "newer tarnwick",
        found, kSchemaVersion));
  }
  if (found < 0) return Fail(fmt::format("unknown schema version {}", found));

  if (found == 0) {
    Result<std::string> tables =
        QueryText("SELECT count(*) FROM sqlite_schema");
    if (!tables) return Fail(tables.error());
    if (*tables != "0") {
      return Fail(
          "not a bindings database: it holds tables of another program and "
          "no schema version");
    }
    const std::string create =
        memos == MemoTable::kKeep
            ? fmt::format(
                  "BEGIN IMMEDIATE;{};{};PRAGMA user_version={};COMMIT;",
                  kCreateBindings, kCreateMemos, kSchemaVersion)
            : fmt::format("BEGIN IMMEDIATE;{};PRAGMA user_version=1;COMMIT;",
                          kCreateBindings);
    if (Result<void> ok = Exec(create.c_str()); !ok) {
      (void)Exec("ROLLBACK");
      return ok;
    }
    found = memos == MemoTable::kKeep ? kSchemaVersion : 1;
  }
  // A file is upgraded only once it is known to be intact and as the bot
  // of its version wrote it.
  if (Result<void> ok = CheckSchema(found); !ok) return ok;
  Result<std::string> check = QueryText("PRAGMA quick_check");
  if (!check) return Fail(check.error());
  if (*check != "ok") {
    return Fail("database disk image is malformed: " + FirstProblem(*check));
  }
  version_ = found;
  if (found == kSchemaVersion || memos == MemoTable::kLeave) return {};

  // Version 1: the memos table is added, in the transaction that sets the
  // version, so that a file is either upgraded whole or left as it was.
  const std::string upgrade =
      fmt::format("BEGIN IMMEDIATE;{};PRAGMA user_version={};COMMIT;",
                  kCreateMemos, kSchemaVersion);
  if (Result<void> ok = Exec(upgrade.c_str()); !ok) {
    (void)Exec("ROLLBACK");
    return Fail(Error::Wrap(
        fmt::format("upgrading schema version {} to {}", found, kSchemaVersion),
        ok.error()));
  }
  version_ = kSchemaVersion;
  return CheckSchema(kSchemaVersion);
}

Result<void> Database::CheckHasMemos() const {
  if (version_ >= 2) return {};
  return Fail(fmt::format(
      "the file is of schema version {} and keeps no memo records", version_));
}

Result<void> Database::CheckSchema(int version) {
  const std::span<const Table> tables = TablesOf(version);
  sqlite3_stmt* select = nullptr;
  int rc = sqlite3_prepare_v2(
      db_, "SELECT type, name, sql FROM sqlite_schema ORDER BY rowid", -1,
      &select, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  auto column = [select](int i) {
    const unsigned char* text = sqlite3_column_text(select, i);
    return text ? std::string(reinterpret_cast<const char*>(text))
                : std::string();
  };
  Result<void> result = {};
  std::vector<bool> seen(tables.size());
  while (result && (rc = sqlite3_step(select)) == SQLITE_ROW) {
    const std::string type = column(0);
    const std::string name = column(1);
    const auto table = std::ranges::find_if(tables, [&](const Table& t) {
      return type == "table" && name == t.name;
    });
    if (table == tables.end()) {
      result = Fail(fmt::format(
          "not a bindings database as tarnwick writes it: it holds {} {}, "
          "which tarnwick never creates",
          type, text::Quote(name)));
    } else if (column(2) != table->sql) {
      result = Fail(fmt::format(
          "table {} is not as tarnwick creates it: it must be {}, and nothing "
          "else",
          table->name, table->shape));
    } else {
      seen[table - tables.begin()] = true;
    }
  }
  if (result && rc != SQLITE_DONE) result = Fail(Failure(rc));
  sqlite3_finalize(select);
  for (size_t i = 0; result && i < tables.size(); ++i) {
    if (!seen[i])
      result = Fail(fmt::format("no such table: {}", tables[i].name));
  }
  return result;
}

Result<void> Database::CheckInPlace(std::string_view kept) {
  int moved = 0;
  const int rc =
      sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  std::string gone;
  if (moved) {
    gone = path_;
  } else if (wal_ != FileId{}) {
    const std::string wal = path_ + "-wal";
    struct stat st;
    if (lstat(wal.c_str(), &st) != 0 || FileId{st.st_dev, st.st_ino} != wal_) {
      gone = wal;
    }
  }
  if (gone.empty()) return {};
  return Fail(fmt::format(
      "{} was deleted or replaced while tarnwick runs: {} is kept in memory "
      "only, until a restart",
      text::Quote(gone), kept));
}

// A memo record's commit in WAL mode with NORMAL appends to the log without
// syncing it; the log is synced before each checkpoint, and a binding's
// FULL commit syncs the whole log, the records before it included. A power
// cut may thus lose the last records, never a synced binding, and leaves
// the file consistent either way. The level is a setting of the
// connection, so each write sets the one it needs.
Result<void> Database::Synchronous(bool full) {
  if (full == full_sync_) return {};
  if (Result<void> ok =
          Exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      !ok) {
    return ok;
  }
  full_sync_ = full;
  return {};
}

Result<size_t> Database::CountBindings() {
  std::lock_guard lock(mu_);
  Result<std::string> count = QueryText("SELECT count(*) FROM bindings");
  if (!count) return Fail(count.error());
  return std::stoull(*count);
}

Result<void> Database::ForEachBinding(
    const std::function<void(const BindingView&)>& visit) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* select = nullptr;
  int rc = sqlite3_prepare_v2(
      db_, "SELECT user_id, token, bound_at FROM bindings ORDER BY user_id", -1,
      &select, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  // No value's type is checked again here: the table is STRICT, and Open's
  // quick_check has found every value of the type its column declares.
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    visit({sqlite3_column_int64(select, 0), ViewOf(select, 1),
           sqlite3_column_int64(select, 2)});
  }
  std::optional<Error> failed;
  if (rc != SQLITE_DONE) failed = Failure(rc);
  sqlite3_finalize(select);
  if (failed) return Fail(std::move(*failed));
  return {};
}

Result<void> Database::Save(int64_t user_id, std::string_view token) {
  std::lock_guard lock(mu_);
  if (Result<void> ok = CheckInPlace("the binding"); !ok) return ok;
  if (Result<void> ok = Synchronous(true); !ok) return ok;
  sqlite3_bind_int64(insert_, 1, user_id);
  sqlite3_bind_blob64(insert_, 2, DataOf(token), token.size(), SQLITE_STATIC);
  sqlite3_bind_int64(insert_, 3, std::time(nullptr));
  const int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  if (rc != SQLITE_DONE) return Fail(Failure(rc));
  // A replaced row is not counted: one row changed is one binding stored.
  if (const int changed = sqlite3_changes(db_); changed != 1) {
    return Fail(
        fmt::format("saving the binding changed {} rows, not one", changed));
  }
  return {};
}

Result<std::vector<StoredMemo>> Database::LoadMemos(size_t keep) {
  std::lock_guard lock(mu_);
  if (Result<void> ok = CheckHasMemos(); !ok) return Fail(ok.error());
  if (Result<void> ok = Synchronous(false); !ok) return Fail(ok.error());
  sqlite3_stmt* trim = nullptr;
  int rc = sqlite3_prepare_v2(
      db_,
      "DELETE FROM memos WHERE seq <= "
      "(SELECT seq FROM memos ORDER BY seq DESC LIMIT 1 OFFSET ?1)",
      -1, &trim, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  const uint64_t offset =
      std::min<uint64_t>(keep, std::numeric_limits<int64_t>::max());
  sqlite3_bind_int64(trim, 1, static_cast<int64_t>(offset));
  Result<void> trimmed = Step(trim);
  sqlite3_finalize(trim);
  if (!trimmed) return Fail(trimmed.error());

  sqlite3_stmt* select = nullptr;
  rc = sqlite3_prepare_v2(db_,
                          "SELECT chat_id, message_id, memo, user_id, content "
                          "FROM memos ORDER BY seq",
                          -1, &select, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  static constexpr Column kColumns[] = {
      {"chat_id", SQLITE_INTEGER}, {"message_id", SQLITE_INTEGER},
      {"memo", SQLITE_TEXT},       {"user_id", SQLITE_INTEGER},
      {"content", SQLITE_BLOB},
  };
  std::vector<StoredMemo> memos;
  std::optional<Error> wrong;
  while (!wrong && (rc = sqlite3_step(select)) == SQLITE_ROW) {
    wrong = WrongType(select, kColumns, "memo record");
    if (wrong) break;
    memos.push_back(
        {{sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1)},
         {std::string(ViewOf(select, 2)), sqlite3_column_int64(select, 3),
          std::string(ViewOf(select, 4))}});
  }
  if (!wrong && rc != SQLITE_DONE) wrong = Failure(rc);
  sqlite3_finalize(select);
  if (wrong) return Fail(std::move(*wrong));
  return memos;
}

Result<void> Database::SaveMemo(const MessageKey& key, const MemoRecord& record,
                                const std::optional<MessageKey>& forget) {
  std::lock_guard lock(mu_);
  if (Result<void> ok = CheckHasMemos(); !ok) return ok;
  if (Result<void> ok = CheckInPlace("the memo's record"); !ok) return ok;
  if (Result<void> ok = Synchronous(false); !ok) return ok;
  // Only a file edited by hand numbers its records this far.
  if (last_seq_ == std::numeric_limits<int64_t>::max()) {
    return Fail("the memo records' sequence numbers are used up");
  }
  sqlite3_bind_int64(insert_memo_, 1, key.chat_id);
  sqlite3_bind_int64(insert_memo_, 2, key.message_id);
  sqlite3_bind_text64(insert_memo_, 3, DataOf(record.memo), record.memo.size(),
                      SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(insert_memo_, 4, record.user_id);
  sqlite3_bind_blob64(insert_memo_, 5, DataOf(record.digest),
                      record.digest.size(), SQLITE_STATIC);
  sqlite3_bind_int64(insert_memo_, 6, last_seq_ + 1);
  if (Result<void> ok = WriteMemo(insert_memo_, forget ? &*forget : nullptr);
      !ok) {
    return ok;
  }
  ++last_seq_;
  return {};
}

Result<void> Database::SaveMemoDigest(const MessageKey& key,
                                      std::string_view digest) {
  std::lock_guard lock(mu_);
  if (Result<void> ok = CheckHasMemos(); !ok) return ok;
  if (Result<void> ok = CheckInPlace("the memo's record"); !ok) return ok;
  if (Result<void> ok = Synchronous(false); !ok) return ok;
  sqlite3_bind_int64(update_memo_, 1, key.chat_id);
  sqlite3_bind_int64(update_memo_, 2, key.message_id);
  sqlite3_bind_blob64(update_memo_, 3, DataOf(digest), digest.size(),
                      SQLITE_STATIC);
  return WriteMemo(update_memo_, nullptr);
}

Result<void> Database::WriteMemo(sqlite3_stmt* write,
                                 const MessageKey* forget) {
  if (forget == nullptr) return Step(write);
  if (Result<void> ok = Exec("BEGIN"); !ok) {
    sqlite3_reset(write);
    sqlite3_clear_bindings(write);
    return ok;
  }
  Result<void> done = Step(write);
  if (done) {
    sqlite3_bind_int64(delete_memo_, 1, forget->chat_id);
    sqlite3_bind_int64(delete_memo_, 2, forget->message_id);
    done = Step(delete_memo_);
  }
  if (done) done = Exec("COMMIT");
  // A failed statement may have rolled the transaction back already.
  if (!done && !sqlite3_get_autocommit(db_)) (void)Exec("ROLLBACK");
  return done;
}

Result<void> Database::Step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (rc != SQLITE_DONE) return Fail(Failure(rc));
  return {};
}

Result<void> Database::Exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  return {};
}

Result<std::string> Database::QueryText(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  std::string value;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    if (text) value = reinterpret_cast<const char*>(text);
    rc = SQLITE_DONE;
  }
  if (rc != SQLITE_DONE) {
    Error error = Failure(rc);
    sqlite3_finalize(statement);
    return Fail(std::move(error));
  }
  sqlite3_finalize(statement);
  return value;
}

Error Database::Failure(int rc) const {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Error(
        "locked by another process: is another tarnwick running with this "
        "database?");
  }
  return Error(sqlite3_errmsg(db_));
}

}  // namespace tarnwick::bindings
