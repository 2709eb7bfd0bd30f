#include "bindings/database.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "error/system_message.h"
#include "text/quote.h"

namespace tarnwick::bindings {
namespace {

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

// Checks that the directory exists and is writable (SQLite creates the
// write-ahead log beside the file), then checks the modes of an existing
// file and its companions, or creates an empty file with mode 0600. SQLite
// gives the companions it creates the mode of the main file, and an empty
// file is a valid empty database.
Result<void> PrepareFile(const std::string& path) {
  const std::filesystem::path parent =
      std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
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
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("directory {} is not writable: {}",
                            text::Quote(dir), SystemMessage(errno)));
  }

  if (stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return Fail(fmt::format("{} is not a regular file", text::Quote(path)));
    }
    if (Result<void> ok = CheckPrivate(path, st); !ok) return ok;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open", path, errno));
    close(fd);
    for (const char* suffix : {"-wal", "-shm", "-journal"}) {
      const std::string companion = path + suffix;
      if (stat(companion.c_str(), &st) != 0) continue;
      if (Result<void> ok = CheckPrivate(companion, st); !ok) return ok;
    }
    return {};
  }
  if (errno != ENOENT) return Fail(SystemError("stat", path, errno));

  const int fd = open(path.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("create", path, errno));
  // The umask may have taken bits from 0600 too; it never adds any.
  const bool made = fchmod(fd, 0600) == 0 && fsync(fd) == 0;
  const int err = errno;
  close(fd);
  if (!made) return Fail(SystemError("create", path, err));
  return SyncDirectory(dir);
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

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  if (Result<void> ready = PrepareFile(path); !ready) {
    return Fail(ready.error());
  }
  // SQLite gives ":memory:" and "file:" names a meaning of their own; with a
  // directory in front, every name is a plain file.
  const std::string file = path.starts_with('/') ? path : "./" + path;
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  // The handle must be closed even when opening failed.
  std::unique_ptr<Database> database(new Database(db));
  if (rc != SQLITE_OK) {
    if (db == nullptr) return Fail(std::string(sqlite3_errstr(rc)));
    return Fail(database->Failure(rc));
  }
  sqlite3_extended_result_codes(db, 1);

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
  // last commits roll back after a power loss.
  if (Result<void> ok = database->Exec("PRAGMA synchronous=FULL"); !ok) {
    return Fail(ok.error());
  }
  if (Result<void> ok = database->UseSchema(); !ok) return Fail(ok.error());
  Result<std::string> check = database->QueryText("PRAGMA quick_check");
  if (!check) return Fail(check.error());
  if (*check != "ok") {
    return Fail("database disk image is malformed: " + FirstProblem(*check));
  }

  const int prepared = sqlite3_prepare_v2(
      db,
      "INSERT OR REPLACE INTO bindings (user_id, token, bound_at) "
      "VALUES (?1, ?2, ?3)",
      -1, &database->insert_, nullptr);
  if (prepared != SQLITE_OK) return Fail(database->Failure(prepared));
  return database;
}

Database::~Database() {
  sqlite3_finalize(insert_);
  sqlite3_close_v2(db_);
}

Result<void> Database::UseSchema() {
  Result<std::string> version = QueryText("PRAGMA user_version");
  if (!version) return Fail(version.error());
  const int found = std::stoi(*version);
  if (found == kSchemaVersion) return {};
  if (found > kSchemaVersion) {
    return Fail(fmt::format(
        "schema version {} is newer than this tarnwick knows ({}); run a "
        "newer tarnwick",
        found, kSchemaVersion));
  }
  if (found < 0) return Fail(fmt::format("unknown schema version {}", found));

  Result<std::string> tables = QueryText("SELECT count(*) FROM sqlite_schema");
  if (!tables) return Fail(tables.error());
  if (*tables != "0") {
    return Fail(
        "not a bindings database: it holds tables of another program and no "
        "schema version");
  }
  const std::string create = fmt::format(
      "BEGIN IMMEDIATE;"
      "CREATE TABLE bindings ("
      "  user_id INTEGER PRIMARY KEY,"  // Telegram user ID
      "  token BLOB NOT NULL,"          // note-server access token
      "  bound_at INTEGER NOT NULL"     // Unix time of the /start
      ") STRICT;"
      "PRAGMA user_version={};"
      "COMMIT;",
      kSchemaVersion);
  if (Result<void> ok = Exec(create.c_str()); !ok) {
    (void)Exec("ROLLBACK");
    return ok;
  }
  return {};
}

Result<std::vector<Binding>> Database::LoadAll() {
  std::lock_guard lock(mu_);
  sqlite3_stmt* select = nullptr;
  int rc = sqlite3_prepare_v2(
      db_, "SELECT user_id, token, bound_at FROM bindings ORDER BY user_id", -1,
      &select, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  std::vector<Binding> bindings;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    const auto* token =
        static_cast<const char*>(sqlite3_column_blob(select, 1));
    const int size = sqlite3_column_bytes(select, 1);
    bindings.push_back({sqlite3_column_int64(select, 0),
                        token ? std::string(token, size) : std::string(),
                        sqlite3_column_int64(select, 2)});
  }
  if (rc != SQLITE_DONE) {
    Error error = Failure(rc);
    sqlite3_finalize(select);
    return Fail(std::move(error));
  }
  sqlite3_finalize(select);
  return bindings;
}

Result<void> Database::Save(int64_t user_id, std::string_view token) {
  std::lock_guard lock(mu_);
  // An empty view may have no data pointer, and a null blob is NULL.
  const char* data = token.empty() ? "" : token.data();
  sqlite3_bind_int64(insert_, 1, user_id);
  sqlite3_bind_blob64(insert_, 2, data, token.size(), SQLITE_STATIC);
  sqlite3_bind_int64(insert_, 3, std::time(nullptr));
  const int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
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
