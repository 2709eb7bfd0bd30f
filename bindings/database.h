// Database is the SQLite file that keeps bindings across restarts: one table
// keyed by Telegram user ID holding the access token and the time of
// binding, with the schema's version in PRAGMA user_version.
//
// The file holds users' access tokens, so it and its companions are private
// to their owner (mode 0600), and a file that group or others can reach is
// refused. It runs in WAL mode with every commit synced before Save returns,
// and holds an exclusive lock for its whole life, so a second process cannot
// open the same file.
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
  // exist, and checks it whole. Fails if the directory is missing or not
  // writable, the file or a companion is open to group or others, the file
  // is not an intact bindings database, its schema is newer than
  // kSchemaVersion, or another process holds it.
  static Result<std::unique_ptr<Database>> Open(const std::string& path);

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Every stored binding, in user ID order.
  Result<std::vector<Binding>> LoadAll();

  // Adds or replaces the binding of `user_id`, bound now; on success the
  // change is on stable storage.
  Result<void> Save(int64_t user_id, std::string_view token);

 private:
  explicit Database(sqlite3* db) : db_(db) {}

  // Runs SQL that takes no parameters, discarding any rows.
  Result<void> Exec(const char* sql);
  // The single value of a query that takes no parameters, as text.
  Result<std::string> QueryText(const char* sql);
  // Creates the schema in an empty database or checks its version.
  Result<void> UseSchema();
  // The error for the last failure of the connection, `rc` its code.
  Error Failure(int rc) const;

  std::mutex mu_;
  sqlite3* const db_;
  sqlite3_stmt* insert_ = nullptr;
};

}  // namespace tarnwick::bindings

#endif  // TARNWICK_BINDINGS_DATABASE_H_
