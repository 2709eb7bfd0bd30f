/*
 * Reads and writes the bindings table through the shared connection. Open prepares the one insert
 * that Save reuses and takes no lock itself; the two reads compile their SQL on each call.
 * Counting, iterating and saving each hold the connection's lock from start to end.
 */
#include "state/binding_store.h"

#include <fmt/core.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "state/row.h"

namespace tarnwick::state {

Result<BindingStore> BindingStore::Open(Connection& db) {
  Result<sqlite3_stmt*> insert = db.Prepare(
      "INSERT OR REPLACE INTO bindings (user_id, token, bound_at) "
      "VALUES (?1, ?2, ?3)");
  if (!insert) return Fail(insert.error());
  return BindingStore(db, *insert);
}

Result<size_t> BindingStore::CountBindings() {
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckOpen(); !ok) return Fail(ok.error());
  Result<std::string> count = db_->QueryText("SELECT count(*) FROM bindings");
  if (!count) return Fail(count.error());
  return std::stoull(*count);
}

Result<void> BindingStore::ForEachBinding(
    const std::function<void(const BindingView&)>& visit) {
  // Held across every `visit`, and the mutex is not recursive: a callback that takes the
  // connection's lock again, as by calling Save, would deadlock.
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckOpen(); !ok) return ok;
  sqlite3_stmt* select = nullptr;
  int rc = sqlite3_prepare_v2(
      db_->handle(),
      "SELECT user_id, token, bound_at FROM bindings ORDER BY user_id", -1,
      &select, nullptr);
  if (rc != SQLITE_OK) return Fail(db_->Failure(rc));
  // No value's type is checked again here: the table is STRICT, and Open's
  // quick_check has found every value of the type its column declares.
  while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
    visit({sqlite3_column_int64(select, 0), ViewOf(select, 1),
           sqlite3_column_int64(select, 2)});
  }
  std::optional<Error> failed;
  // Worded before sqlite3_finalize, as a later call on the connection may replace its error
  // message.
  if (rc != SQLITE_DONE) failed = db_->Failure(rc);
  sqlite3_finalize(select);
  if (failed) return Fail(std::move(*failed));
  return {};
}

Result<void> BindingStore::Save(int64_t user_id, std::string_view token) {
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckInPlace("the binding is"); !ok) return ok;
  // The level belongs to the shared connection, so an earlier write may have left it at NORMAL.
  if (Result<void> ok = db_->Synchronous(true); !ok) return ok;
  sqlite3_bind_int64(insert_, 1, user_id);
  // SQLITE_STATIC makes no copy: `token` must stay alive until Step, which clears the bindings
  // again.
  sqlite3_bind_blob64(insert_, 2, DataOf(token), token.size(), SQLITE_STATIC);
  sqlite3_bind_int64(insert_, 3, std::time(nullptr));
  if (Result<void> ok = db_->Step(insert_); !ok) return ok;
  // A replaced row is not counted: one row changed is one binding stored.
  if (const int changed = sqlite3_changes(db_->handle()); changed != 1) {
    return Fail(
        fmt::format("saving the binding changed {} rows, not one", changed));
  }
  return {};
}

}  // namespace tarnwick::state
