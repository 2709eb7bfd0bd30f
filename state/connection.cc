#include "state/connection.h"

#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "text/quote.h"

namespace tarnwick::state {

Connection::~Connection() { (void)Close(); }

Result<void> Connection::Exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  return {};
}

Result<std::string> Connection::QueryText(const char* sql) {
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

Result<sqlite3_stmt*> Connection::Prepare(const char* sql) {
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr);
  if (rc != SQLITE_OK) return Fail(Failure(rc));
  statements_.push_back(statement);
  return statement;
}

Result<void> Connection::Step(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  if (rc != SQLITE_DONE) return Fail(Failure(rc));
  return {};
}

Result<void> Connection::CheckOpen() const {
  if (db_ == nullptr) return Fail("the state file is closed");
  return {};
}

Result<void> Connection::CheckInPlace(std::string_view kept) {
  if (db_ == nullptr) {
    return Fail(fmt::format(
        "the state file is closed: {} kept in memory only", kept));
  }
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
      "{} was deleted or replaced while tarnwick runs: {} kept in memory "
      "only, until a restart",
      text::Quote(gone), kept));
}

// A commit in WAL mode with NORMAL appends to the log without syncing it;
// the log is synced before each checkpoint, and a binding's FULL commit
// syncs the whole log, the commits before it included. A power cut may thus
// lose the last unsynced commits, never a synced binding, and leaves the
// file consistent either way; a killed process loses none. The level is a
// setting of the connection, so each write sets the one it needs.
Result<void> Connection::Synchronous(bool full) {
  if (full == full_sync_) return {};
  if (Result<void> ok =
          Exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
      !ok) {
    return ok;
  }
  full_sync_ = full;
  return {};
}

Result<void> Connection::Run(sqlite3_stmt*& statement, const char* sql) {
  if (statement == nullptr) {
    Result<sqlite3_stmt*> prepared = Prepare(sql);
    if (!prepared) return Fail(prepared.error());
    statement = *prepared;
  }
  return Step(statement);
}

void Connection::RollBack() {
  if (!sqlite3_get_autocommit(db_)) (void)Exec("ROLLBACK");
}

Error Connection::Failure(int rc) const {
  const int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Error(
        "locked by another process: is another tarnwick running with this "
        "database?");
  }
  if (db_ == nullptr) return Error(sqlite3_errstr(rc));
  return Error(sqlite3_errmsg(db_));
}

// Closing the last connection of a file in WAL mode copies the log into the
// file and removes the log; an explicit checkpoint first makes a failure of
// that copy (a full disk) known rather than silent.
Result<void> Connection::Close() {
  if (db_ == nullptr) return {};
  Result<void> result = Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  for (sqlite3_stmt* statement : statements_) sqlite3_finalize(statement);
  statements_.clear();
  begin_ = commit_ = nullptr;
  const int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK && result) result = Fail(Failure(rc));
  if (rc != SQLITE_OK) sqlite3_close_v2(db_);
  db_ = nullptr;
  return result;
}

}  // namespace tarnwick::state
