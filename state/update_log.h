// UpdateLog is the table of taken updates in the state file: each update
// the bot took from Telegram, as Telegram sent it, from before the
// getUpdates that lets go of it until it is handled and no redelivery can
// come, so that a process that ends in any way (a stop, a kill, a crash)
// loses none. Its commits are not synced: in WAL mode a killed process
// loses no commit; a power cut may lose the last few, never the file's
// consistency. What is handled is marked in a HandledMark, which costs
// nothing per update, and folded into the table's handled column with each
// batch kept, when the log opens and when the state file closes; what is
// read back counts as handled by the mark or by the column.
//
// Thread-safe: every call holds the connection's lock.

#ifndef TARNWICK_STATE_UPDATE_LOG_H_
#define TARNWICK_STATE_UPDATE_LOG_H_

#include <cstdint>

#include "error/error.h"
#include "state/connection.h"
#include "state/handled_mark.h"
#include "telegram/update_store.h"

namespace tarnwick::state {

class UpdateLog : public telegram::UpdateStore {
 public:
  // The table on `db`, whose statements it prepares, with what is handled
  // marked in `mark`, whose mark it folds into the table; both outlive it.
  static Result<UpdateLog> Open(Connection& db, HandledMark& mark);

  // Folds the mark into the table, before the state file closes.
  Result<void> FoldMark();

  Result<void> ForEach(
      const std::function<void(const telegram::KeptUpdate&)>& visit) override;
  Result<std::optional<telegram::StoredUpdate>> Load(uint64_t seq) override;
  Result<void> Keep(std::span<const telegram::KeptUpdate> batch,
                    uint64_t confirmed) override;
  Result<void> MarkHandled(uint64_t seq) override;
  uint64_t HighestSeq() override { return highest_; }

 private:
  UpdateLog(Connection& db, HandledMark& mark) : db_(&db), mark_(&mark) {}

  Connection* db_;
  HandledMark* mark_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* forget_ = nullptr;
  sqlite3_stmt* fold_ = nullptr;
  sqlite3_stmt* load_ = nullptr;
  uint64_t highest_ = 0;    // of the table or the mark at Open
  uint64_t forgotten_ = 0;  // every update up to it has left the table
  uint64_t folded_ = 0;     // every update up to it is handled in the table
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_UPDATE_LOG_H_
