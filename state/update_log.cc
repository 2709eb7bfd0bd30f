#include "state/update_log.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "state/row.h"

namespace tarnwick::state {
namespace {

// Sequence numbers are stored as SQLite's signed integers.
int64_t Stored(uint64_t seq) {
  return static_cast<int64_t>(
      std::min<uint64_t>(seq, std::numeric_limits<int64_t>::max()));
}

}  // namespace

Result<UpdateLog> UpdateLog::Open(Connection& db, HandledMark& mark) {
  UpdateLog log(db, mark);
  struct Statement {
    const char* sql;
    sqlite3_stmt** statement;
  };
  const Statement statements[] = {
      {"INSERT INTO updates (seq, update_id, body, handled) "
       "VALUES (?1, ?2, ?3, 0)",
       &log.insert_},
      {"DELETE FROM updates WHERE seq > ?1 AND seq <= ?2", &log.forget_},
      {"UPDATE updates SET handled = 1 "
       "WHERE seq > ?1 AND seq <= ?2 AND handled = 0",
       &log.fold_},
      {"SELECT update_id, body FROM updates WHERE seq = ?1", &log.load_},
  };
  for (const auto& [sql, statement] : statements) {
    Result<sqlite3_stmt*> prepared = db.Prepare(sql);
    if (!prepared) return Fail(prepared.error());
    *statement = *prepared;
  }
  Result<std::string> last =
      db.QueryText("SELECT coalesce(max(seq), 0) FROM updates");
  if (!last) return Fail(last.error());
  log.highest_ = std::max<uint64_t>(std::stoull(*last), mark.Load());
  // Reading goes by the mark too, so a file that takes no write (a full
  // disk) still opens; the next batch kept folds it.
  (void)log.FoldMark();
  return log;
}

Result<void> UpdateLog::FoldMark() {
  const uint64_t handled = mark_->Load();
  if (handled <= folded_) return {};
  sqlite3_bind_int64(fold_, 1, Stored(folded_));
  sqlite3_bind_int64(fold_, 2, Stored(handled));
  Result<void> done = db_->Step(fold_);
  if (done) folded_ = handled;
  return done;
}

Result<void> UpdateLog::ForEach(
    const std::function<void(const telegram::KeptUpdate&)>& visit) {
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckOpen(); !ok) return ok;
  sqlite3_stmt* select = nullptr;
  int rc = sqlite3_prepare_v2(
      db_->handle(),
      "SELECT seq, update_id, body, handled FROM updates ORDER BY seq", -1,
      &select, nullptr);
  if (rc != SQLITE_OK) return Fail(db_->Failure(rc));
  // Checked by Open's quick_check against the STRICT table's types; a seq
  // below 1 or a handled other than 0 and 1 is no row this code wrote.
  const uint64_t marked = mark_->Load();
  std::optional<Error> wrong;
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    const int64_t seq = sqlite3_column_int64(select, 0);
    const int64_t handled = sqlite3_column_int64(select, 3);
    if (seq < 1 || (handled != 0 && handled != 1)) {
      wrong = Error(
          "a stored update has a seq or handled that tarnwick never writes");
      break;
    }
    visit({static_cast<uint64_t>(seq), sqlite3_column_int64(select, 1),
           ViewOf(select, 2),
           handled == 1 || static_cast<uint64_t>(seq) <= marked});
  }
  if (!wrong && rc != SQLITE_DONE) wrong = db_->Failure(rc);
  sqlite3_finalize(select);
  if (wrong) return Fail(std::move(*wrong));
  return {};
}

Result<std::optional<telegram::StoredUpdate>> UpdateLog::Load(uint64_t seq) {
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckOpen(); !ok) return Fail(ok.error());
  sqlite3_bind_int64(load_, 1, Stored(seq));
  const int rc = sqlite3_step(load_);
  std::optional<telegram::StoredUpdate> found;
  if (rc == SQLITE_ROW) {
    found = telegram::StoredUpdate{sqlite3_column_int64(load_, 0),
                                   std::string(ViewOf(load_, 1))};
  }
  sqlite3_reset(load_);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return Fail(db_->Failure(rc));
  return found;
}

Result<void> UpdateLog::Keep(std::span<const telegram::KeptUpdate> batch,
                             uint64_t confirmed) {
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckInPlace("the updates are"); !ok) return ok;
  if (Result<void> ok = db_->Synchronous(false); !ok) return ok;
  // Handled, as every update up to the mark is, and let go of.
  const uint64_t forget = std::min(confirmed, mark_->Load());
  // What the mark has gained since is folded in the same commit, so that
  // a lost mark costs no more than the last batch.
  const uint64_t folded = folded_;
  Result<void> done = db_->InTransaction([&]() -> Result<void> {
    if (Result<void> ok = FoldMark(); !ok) return ok;
    if (forget > forgotten_) {
      sqlite3_bind_int64(forget_, 1, Stored(forgotten_));
      sqlite3_bind_int64(forget_, 2, Stored(forget));
      if (Result<void> ok = db_->Step(forget_); !ok) return ok;
    }
    for (const telegram::KeptUpdate& update : batch) {
      sqlite3_bind_int64(insert_, 1, Stored(update.seq));
      sqlite3_bind_int64(insert_, 2, update.update_id);
      sqlite3_bind_text64(insert_, 3, DataOf(update.body), update.body.size(),
                          SQLITE_STATIC, SQLITE_UTF8);
      if (Result<void> ok = db_->Step(insert_); !ok) return ok;
    }
    return {};
  });
  if (done && forget > forgotten_) forgotten_ = forget;
  if (!done) folded_ = folded;
  return done;
}

Result<void> UpdateLog::MarkHandled(uint64_t seq) {
  mark_->Store(seq);
  return {};
}

}  // namespace tarnwick::state
