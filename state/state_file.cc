#include "state/state_file.h"

#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "state/file_checks.h"
#include "state/schema.h"
#include "text/quote.h"

namespace tarnwick::state {

Result<std::unique_ptr<StateFile>> StateFile::Open(const std::string& path) {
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
  std::unique_ptr<StateFile> state(new StateFile(db, path));
  Connection& database = state->db_;
  if (rc != SQLITE_OK) {
    if (db == nullptr) return Fail(std::string(sqlite3_errstr(rc)));
    return Fail(database.Failure(rc));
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
  if (Result<void> ok = database.CheckInPlace("the binding is"); !ok) {
    return Fail(ok.error());
  }

  // Exclusive locking, set before the first access: the lock is taken when
  // the file is first read and held until close, and the WAL index lives in
  // this process's memory, so there is no -shm file. Another process gets
  // SQLITE_BUSY at once (no busy timeout).
  if (Result<void> ok = database.Exec("PRAGMA locking_mode=EXCLUSIVE"); !ok) {
    return Fail(ok.error());
  }
  Result<std::string> mode = database.QueryText("PRAGMA journal_mode=WAL");
  if (!mode) return Fail(mode.error());
  if (*mode != "wal") {
    return Fail(
        fmt::format("cannot use a write-ahead log (journal mode {})", *mode));
  }
  // FULL syncs the log at every commit: in WAL mode NORMAL would let the
  // last commits roll back after a power loss. Memo records switch to
  // NORMAL for their own commits (see Synchronous).
  if (Result<void> ok = database.Exec("PRAGMA synchronous=FULL"); !ok) {
    return Fail(ok.error());
  }
  if (Result<void> ok = UseSchema(database); !ok) return Fail(ok.error());

  // SQLite has opened (or created) the write-ahead log by now and keeps it
  // open while the connection lives; Save checks that it stays in place.
  const std::string wal = path + "-wal";
  if (lstat(wal.c_str(), &st) != 0) {
    return Fail(SystemError("stat", wal, errno));
  }
  if (Result<void> ok = CheckFile(wal, st); !ok) return Fail(ok.error());
  database.set_wal({st.st_dev, st.st_ino});

  Result<BindingStore> bindings = BindingStore::Open(database);
  if (!bindings) return Fail(bindings.error());
  state->bindings_ = *bindings;
  Result<MemoStore> memos = MemoStore::Open(database);
  if (!memos) return Fail(memos.error());
  state->memos_ = *memos;
  Result<std::unique_ptr<HandledMark>> mark =
      HandledMark::Open(path + "-handled", &state->mark_unkept_);
  if (!mark) return Fail(mark.error());
  state->mark_ = std::move(*mark);
  Result<UpdateLog> updates = UpdateLog::Open(database, *state->mark_);
  if (!updates) return Fail(updates.error());
  state->updates_ = std::move(*updates);
  return state;
}

Result<void> StateFile::Close() {
  std::lock_guard lock(db_.mu());
  if (db_.handle() == nullptr) return {};
  Result<void> closed = updates_ ? updates_->FoldMark() : Result<void>();
  if (Result<void> done = db_.Close(); closed) closed = done;
  // The file alone holds the mark now.
  if (closed && mark_) mark_->Remove();
  return closed;
}

}  // namespace tarnwick::state
