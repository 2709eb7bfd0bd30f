// Connection is the one SQLite connection to the state file, shared by the
// modules of each kind of state in it (bindings, memo records, taken
// updates): the lock that serialises every use, the statements they
// prepare, and the helpers that run SQL and word its failures.
//
// Thread-safe as far as each caller holds mu() around its use; Close
// checkpoints the log into the file and ends the connection, after which
// every use fails.

#ifndef TARNWICK_STATE_CONNECTION_H_
#define TARNWICK_STATE_CONNECTION_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "state/file_checks.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::state {

class Connection {
 public:
  // Takes over `db`, open (or failed to open) on the file at `path`.
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The lock that every use of the connection holds.
  std::mutex& mu() { return mu_; }

  // The SQLite handle; null after Close.
  sqlite3* handle() const { return db_; }

  // Records the identity of the write-ahead log, which CheckInPlace then
  // checks too.
  void set_wal(FileId wal) { wal_ = wal; }

  // Runs SQL that takes no parameters, discarding any rows.
  Result<void> Exec(const char* sql);
  // The single value of a query that takes no parameters, as text.
  Result<std::string> QueryText(const char* sql);
  // Prepares `sql`; the statement lives until the connection closes.
  Result<sqlite3_stmt*> Prepare(const char* sql);
  // Runs a prepared statement that yields no rows, and resets it.
  Result<void> Step(sqlite3_stmt* statement);
  // Fails once the connection is closed.
  Result<void> CheckOpen() const;
  // Fails once the connection is closed, or when the file SQLite has open
  // is no longer the one at the path, or the log not the one Open found;
  // `kept` names what a failed write keeps in memory only, with its verb
  // ("the binding is").
  Result<void> CheckInPlace(std::string_view kept);
  // Makes the following commits synced (`full`) or not, as they need.
  Result<void> Synchronous(bool full);
  // Runs the statements of `steps` in one transaction: all are written, or
  // none.
  template <typename Steps>
  Result<void> InTransaction(Steps&& steps) {
    if (Result<void> ok = Run(begin_, "BEGIN"); !ok) return ok;
    Result<void> done = steps();
    if (done) done = Run(commit_, "COMMIT");
    if (!done) RollBack();
    return done;
  }
  // The error for the last failure of the connection, `rc` its code.
  Error Failure(int rc) const;

  // Copies the log into the file and closes the connection, so that the
  // file alone holds everything; later uses fail. Does nothing if closed.
  Result<void> Close();

 private:
  // Ends an open transaction, which a failed statement may have ended
  // already.
  void RollBack();
  // Runs `sql`, prepared into `statement` the first time: a transaction's
  // BEGIN and COMMIT, which would otherwise be compiled for every batch.
  Result<void> Run(sqlite3_stmt*& statement, const char* sql);

  std::mutex mu_;
  sqlite3* db_;
  const std::string path_;
  FileId wal_ = {};
  std::vector<sqlite3_stmt*> statements_;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
  bool full_sync_ = true;  // what Synchronous last set
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_CONNECTION_H_
