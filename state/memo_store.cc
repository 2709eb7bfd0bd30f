/*
 * Keeps memo records in one SQLite table and numbers each save from a growing counter, so that
 * rows can be ordered by age. Opening reads the highest number and prepares three write
 * statements, which the saving and deleting calls bind and run under the connection's lock. Each
 * of those calls first checks that the file is in place and turns full syncing off; a save that
 * also forgets another record runs both statements in one transaction. Loading trims the oldest
 * rows before it reads the rest.
 */
#include "state/memo_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include "state/row.h"

namespace tarnwick::state {

Result<MemoStore> MemoStore::Open(Connection& db) {
  // An empty table has no maximum, so coalesce gives 0 and the first record is numbered 1.
  Result<std::string> last =
      db.QueryText("SELECT coalesce(max(seq), 0) FROM memos");
  if (!last) return Fail(last.error());
  MemoStore store(db, std::stoll(*last));
  struct Statement {
    const char* sql;
    sqlite3_stmt** statement;
  };
  // Parameters are bound by number, not by their place in the text: root is ?7 although it stands
  // before seq, which is ?6.
  const Statement statements[] = {
      // A record made again keeps its age, as in memory.
      {"INSERT INTO memos (chat_id, message_id, memo, user_id, content, "
       "root, seq) VALUES (?1, ?2, ?3, ?4, ?5, ?7, ?6) ON CONFLICT (chat_id, "
       "message_id) DO UPDATE SET memo = excluded.memo, user_id = "
       "excluded.user_id, content = excluded.content, root = excluded.root",
       &store.insert_},
      {"UPDATE memos SET content = ?3 WHERE chat_id = ?1 AND message_id = ?2",
       &store.update_},
      {"DELETE FROM memos WHERE chat_id = ?1 AND message_id = ?2",
       &store.delete_},
  };
  for (const auto& [sql, statement] : statements) {
    Result<sqlite3_stmt*> prepared = db.Prepare(sql);
    if (!prepared) return Fail(prepared.error());
    *statement = *prepared;
  }
  return store;
}

Result<std::vector<StoredMemo>> MemoStore::LoadMemos(size_t keep) {
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckOpen(); !ok) return Fail(ok.error());
  if (Result<void> ok = db_->Synchronous(false); !ok) return Fail(ok.error());
  sqlite3_stmt* trim = nullptr;
  // With sequence numbers 1 to 5 and a keep of 2, the row at offset 2 from the newest is 3, so 1
  // to 3 go. With no more than `keep` rows the subquery is NULL and nothing is deleted.
  int rc = sqlite3_prepare_v2(
      db_->handle(),
      "DELETE FROM memos WHERE seq <= "
      "(SELECT seq FROM memos ORDER BY seq DESC LIMIT 1 OFFSET ?1)",
      -1, &trim, nullptr);
  if (rc != SQLITE_OK) return Fail(db_->Failure(rc));
  // SQLite takes a negative OFFSET as 0, so the largest size_t, cast uncapped to -1, would delete
  // every record.
  const uint64_t offset =
      std::min<uint64_t>(keep, std::numeric_limits<int64_t>::max());
  sqlite3_bind_int64(trim, 1, static_cast<int64_t>(offset));
  Result<void> trimmed = db_->Step(trim);
  sqlite3_finalize(trim);
  if (!trimmed) return Fail(trimmed.error());

  sqlite3_stmt* select = nullptr;
  rc = sqlite3_prepare_v2(
      db_->handle(),
      "SELECT chat_id, message_id, memo, user_id, content, root "
      "FROM memos ORDER BY seq",
      -1, &select, nullptr);
  if (rc != SQLITE_OK) return Fail(db_->Failure(rc));
  static constexpr Column kColumns[] = {
      {"chat_id", SQLITE_INTEGER}, {"message_id", SQLITE_INTEGER},
      {"memo", SQLITE_TEXT},       {"user_id", SQLITE_INTEGER},
      {"content", SQLITE_BLOB},    {"root", SQLITE_TEXT},
  };
  std::vector<StoredMemo> memos;
  std::optional<Error> wrong;
  while (!wrong && (rc = sqlite3_step(select)) == SQLITE_ROW) {
    wrong = WrongType(select, kColumns, "memo record");
    if (wrong) break;
    // The views end with the next step, so their bytes are copied into strings here.
    memos.push_back(
        {{sqlite3_column_int64(select, 0), sqlite3_column_int64(select, 1)},
         {std::string(ViewOf(select, 2)), sqlite3_column_int64(select, 3),
          std::string(ViewOf(select, 4)), std::string(ViewOf(select, 5))}});
  }
  // A failed step ends the loop too; only SQLITE_DONE means that every row was read.
  if (!wrong && rc != SQLITE_DONE) wrong = db_->Failure(rc);
  sqlite3_finalize(select);
  if (wrong) return Fail(std::move(*wrong));
  return memos;
}

Result<void> MemoStore::SaveMemo(const MessageKey& key,
                                 const MemoRecord& record,
                                 const std::optional<MessageKey>& forget) {
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckInPlace("the memo's record is"); !ok)
    return ok;
  if (Result<void> ok = db_->Synchronous(false); !ok) return ok;
  // Only a file edited by hand numbers its records this far.
  if (last_seq_ == std::numeric_limits<int64_t>::max()) {
    return Fail("the memo records' sequence numbers are used up");
  }
  sqlite3_bind_int64(insert_, 1, key.chat_id);
  sqlite3_bind_int64(insert_, 2, key.message_id);
  // SQLITE_STATIC makes SQLite keep the pointer without a copy, so the record must outlive the
  // write. DataOf keeps an empty memo from being bound as NULL, which the column refuses.
  sqlite3_bind_text64(insert_, 3, DataOf(record.memo), record.memo.size(),
                      SQLITE_STATIC, SQLITE_UTF8);
  sqlite3_bind_int64(insert_, 4, record.user_id);
  sqlite3_bind_blob64(insert_, 5, DataOf(record.digest), record.digest.size(),
                      SQLITE_STATIC);
  sqlite3_bind_int64(insert_, 6, last_seq_ + 1);
  sqlite3_bind_text64(insert_, 7, DataOf(record.root), record.root.size(),
                      SQLITE_STATIC, SQLITE_UTF8);
  if (Result<void> ok = WriteMemo(insert_, forget ? &*forget : nullptr); !ok) {
    return ok;
  }
  // Counted only after success. A replaced record keeps its old number, which leaves a gap; only
  // the order matters.
  ++last_seq_;
  return {};
}

Result<void> MemoStore::SaveMemoDigest(const MessageKey& key,
                                       std::string_view digest) {
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckInPlace("the memo's record is"); !ok)
    return ok;
  if (Result<void> ok = db_->Synchronous(false); !ok) return ok;
  sqlite3_bind_int64(update_, 1, key.chat_id);
  sqlite3_bind_int64(update_, 2, key.message_id);
  sqlite3_bind_blob64(update_, 3, DataOf(digest), digest.size(), SQLITE_STATIC);
  return WriteMemo(update_, nullptr);
}

Result<void> MemoStore::DeleteMemo(const MessageKey& key) {
  std::lock_guard lock(db_->mu());
  if (Result<void> ok = db_->CheckInPlace("the memo's record is"); !ok)
    return ok;
  if (Result<void> ok = db_->Synchronous(false); !ok) return ok;
  sqlite3_bind_int64(delete_, 1, key.chat_id);
  sqlite3_bind_int64(delete_, 2, key.message_id);
  return db_->Step(delete_);
}

// The delete runs second, so `forget` must name another message than the one written, or the new
// record goes with it.
Result<void> MemoStore::WriteMemo(sqlite3_stmt* write,
                                  const MessageKey* forget) {
  if (forget == nullptr) return db_->Step(write);
  Result<void> done = db_->InTransaction([&]() -> Result<void> {
    if (Result<void> ok = db_->Step(write); !ok) return ok;
    sqlite3_bind_int64(delete_, 1, forget->chat_id);
    sqlite3_bind_int64(delete_, 2, forget->message_id);
    return db_->Step(delete_);
  });
  // The bindings point into the caller's strings, so they are dropped before returning, even if
  // the transaction failed before the write ran.
  sqlite3_reset(write);
  sqlite3_clear_bindings(write);
  return done;
}

}  // namespace tarnwick::state
