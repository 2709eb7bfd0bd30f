// UpdateLog is the table of taken updates in the state file: each update
// the bot took from Telegram, as Telegram sent it, from before the
// getUpdates that lets go of it until it is handled and no redelivery can
// come, so that a process that ends in any way (a stop, a kill, a crash)
// loses none. Its commits are not synced: in WAL mode a killed process
// loses no commit; a power cut may lose the last few, never the file's
// consistency.
//
// Thread-safe: every call holds the connection's lock.

#ifndef TARNWICK_STATE_UPDATE_LOG_H_
#define TARNWICK_STATE_UPDATE_LOG_H_

#include <cstdint>

#include "error/error.h"
#include "state/connection.h"
#include "telegram/update_store.h"

namespace tarnwick::state {

class UpdateLog : public telegram::UpdateStore {
 public:
  // The table on `db`, whose statements it prepares; `db` outlives it.
  static Result<UpdateLog> Open(Connection& db);

  Result<void> ForEach(
      const std::function<void(const telegram::KeptUpdate&)>& visit) override;
  Result<void> Keep(std::span<const telegram::KeptUpdate> batch,
                    uint64_t confirmed) override;
  Result<void> MarkHandled(uint64_t seq) override;

 private:
  explicit UpdateLog(Connection& db) : db_(&db) {}

  Connection* db_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* forget_ = nullptr;
  sqlite3_stmt* mark_ = nullptr;
  uint64_t forgotten_ = 0;  // the `confirmed` of the last forgetting
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_UPDATE_LOG_H_
