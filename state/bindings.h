// Bindings maps each Telegram user ID to the note-server access token that
// the user bound with "/start". Lookups are served from memory. Memory only
// by default; once a state file is opened, its bindings are loaded, straight
// from the file into a table sized for them, and every later store is
// written through to it before Store returns.
//
// Thread-safe. Open must finish before other threads use the object.

#ifndef TARNWICK_STATE_BINDINGS_H_
#define TARNWICK_STATE_BINDINGS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "state/state_file.h"
#include "state/token_table.h"

namespace tarnwick::state {

class Bindings {
 public:
  // Loads every binding `file` holds into memory and writes every later
  // store through to it. Call at most once, before serving.
  Result<void> Attach(std::shared_ptr<StateFile> file);

  // A copy of the token bound to `user_id`, or nothing.
  std::optional<std::string> Load(int64_t user_id) const {
    return memory_.Load(user_id);
  }

  // Binds `user_id` to `token`, adding or replacing its entry. The binding
  // is in memory whatever happens; an error says that it could not be saved
  // to the database and will not survive a restart.
  Result<void> Store(int64_t user_id, std::string_view token);

 private:
  TokenTable memory_;
  std::shared_ptr<StateFile> file_;  // null: memory only
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_BINDINGS_H_
