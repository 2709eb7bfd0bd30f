// Database is the SQLite file that keeps bindings across restarts: one table
// keyed by Telegram user ID holding the access token and the time of
// binding, with the schema's version in PRAGMA user_version.
//
// The file holds users' access tokens, so it and its companions must belong
// to the bot's effective user and be private to it (mode 0600), and their
// directory must be writable by nobody else; a file the bot did not write
// (another schema, an extra object, a value of the wrong type) is refused.
// It runs in WAL mode with every commit synced before Save returns, and
// holds an exclusive lock for its whole life, so a second process cannot
// open the same file. A file deleted or replaced while open is noticed at
// the next Save, which then fails.
//
// Thread-safe: calls are serialized on one connection.

#ifndef TARNWICK_BINDINGS_DATABASE_H_
#define TARNWICK_BINDINGS_DATABASE_H_

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::bindings {

// One stored binding.
struct Binding {
  int64_t user_id;
  std::string token;  // exactly as it was bound, any bytes
  std::time_t bound_at;

  bool operator==(const Binding&) const = default;
};

class Database {
 public:
  // The schema version this code writes and reads.
  static constexpr int kSchemaVersion = 1;

  // Opens the database at `path`, creating it (mode 0600) if it does not
  // exist, and checks it whole. Fails if the directory is missing, not
  // writable, or writable by group or others (or so is a directory above it
  // without the sticky bit); if the file or a companion is a symbolic link,
  // belongs to another user or is open to group or others; if the file is
  // not an intact bindings database exactly as this code writes it, its
  // schema is newer than kSchemaVersion, or another process holds it.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Every stored binding, in user ID order. Fails on a value of a type this
  // code never writes.
  Result<std::vector<Binding>> LoadAll();

  // Adds or replaces the binding of `user_id`, bound now; on success the
  // change is on stable storage. Fails, writing nothing, if the file or its
  // write-ahead log was deleted or replaced since Open.
  Result<void> Save(int64_t user_id, std::string_view token);

 private:
  // The identity of a file: the same device and inode is the same file.
  struct FileId {
    uint64_t device;
    uint64_t inode;
    bool operator==(const FileId&) const = default;
  };

  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  // Checks what the directory, the file and its companions allow, creating
  // an empty private file if there is none; the identity of the file.
  static Result<FileId> PrepareFile(const std::string& path);

  // Runs SQL that takes no parameters, discarding any rows.
  Result<void> Exec(const char* sql);
  // The single value of a query that takes no parameters, as text.
  Result<std::string> QueryText(const char* sql);
  // Creates the schema in an empty database or checks its version.
  Result<void> UseSchema();
  // Checks that the schema holds the bindings table as UseSchema creates it
  // and nothing else.
  Result<void> CheckSchema();
  // Checks that the file SQLite has open is still the one at the path, and
  // the write-ahead log the one Open found.
  Result<void> CheckInPlace();
  // The error for the last failure of the connection, `rc` its code.
  Error Failure(int rc) const;

  std::mutex mu_;
  sqlite3* const db_;
  const std::string path_;
  FileId wal_ = {};  // of path_ + "-wal", set by Open
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace tarnwick::bindings

#endif  // TARNWICK_BINDINGS_DATABASE_H_
