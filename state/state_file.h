// StateFile is the SQLite file that keeps the bot's state across restarts:
// the bindings, the memo records and the updates taken from Telegram, each
// kind in a table of its own (binding_store.h, memo_store.h, update_log.h)
// over one connection, with the schema of schema.h.
//
// The file holds users' access tokens, so it and its companions must pass
// file_checks.h. It runs in WAL mode and holds an exclusive lock for its
// whole life, so a second process cannot open the same file. A file deleted
// or replaced while open is noticed at the next write, which then fails.
// Close leaves the file self-contained, its log and its mark of handled
// updates copied into it.
//
// Thread-safe: calls are serialized on the one connection.

#ifndef TARNWICK_STATE_STATE_FILE_H_
#define TARNWICK_STATE_STATE_FILE_H_

#include <memory>
#include <optional>
#include <string>

#include "error/error.h"
#include "state/binding_store.h"
#include "state/connection.h"
#include "state/handled_mark.h"
#include "state/memo_store.h"
#include "state/update_log.h"

namespace tarnwick::state {

class StateFile {
 public:
  // Opens the state file at `path`, creating it (mode 0600) if it does not
  // exist, and checks it whole. Fails if the directory or the file does not
  // pass file_checks.h, if the file is not intact and exactly as this code
  // writes it (or as an earlier version wrote it, which is then upgraded in
  // one transaction), if its schema is newer, or if another process holds
  // it.
  static Result<std::unique_ptr<StateFile>> Open(const std::string& path);

  StateFile(const StateFile&) = delete;
  StateFile& operator=(const StateFile&) = delete;

  // The tables of each kind of state.
  BindingStore& bindings() { return *bindings_; }
  MemoStore& memos() { return *memos_; }
  UpdateLog& updates() { return *updates_; }

  // Why the mark of handled updates lives in memory alone (see
  // HandledMark::Open), if it does.
  const std::optional<Error>& mark_unkept() const { return mark_unkept_; }

  // Copies the log into the file and closes it, so that the file alone
  // holds everything; every later call of the tables fails.
  Result<void> Close();

 private:
  StateFile(sqlite3* db, const std::string& path) : db_(db, path) {}

  Connection db_;
  std::unique_ptr<HandledMark> mark_;
  std::optional<Error> mark_unkept_;
  std::optional<BindingStore> bindings_;
  std::optional<MemoStore> memos_;
  std::optional<UpdateLog> updates_;
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_STATE_FILE_H_
