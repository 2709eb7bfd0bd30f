// Bindings maps each Telegram user ID to the note-server access token that
// the user bound with "/start". Lookups are served from memory. Memory only
// by default; once a database is opened, its bindings are loaded, straight
// from the file into a table sized for them, and every later store is
// written through to it before Store returns.
//
// Thread-safe. Open must finish before other threads use the object.

#ifndef TARNWICK_BINDINGS_BINDINGS_H_
#define TARNWICK_BINDINGS_BINDINGS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bindings/database.h"
#include "bindings/token_table.h"
#include "error/error.h"

namespace tarnwick::bindings {

class Bindings {
 public:
  // Opens the database at `path` (see Database::Open; `memos` says whether
  // it is to keep memo records) and loads every binding it holds into
  // memory. Call at most once, before serving.
  Result<void> Open(const std::string& path,
                    MemoTable memos = MemoTable::kKeep);

  // A copy of the token bound to `user_id`, or nothing.
  std::optional<std::string> Load(int64_t user_id) const {
    return memory_.Load(user_id);
  }

  // The database opened, for the memo records kept in the same file, or
  // null.
  std::shared_ptr<Database> database() const { return database_; }

  // Binds `user_id` to `token`, adding or replacing its entry. The binding
  // is in memory whatever happens; an error says that it could not be saved
  // to the database and will not survive a restart.
  Result<void> Store(int64_t user_id, std::string_view token);

 private:
  TokenTable memory_;
  std::shared_ptr<Database> database_;  // null: memory only
};

}  // namespace tarnwick::bindings

#endif  // TARNWICK_BINDINGS_BINDINGS_H_
