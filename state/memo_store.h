// MemoStore is the table of memo records in the state file: which message
// (chat and message ID) made which memo or comment, its sender, a digest of
// the content saved and the memo its thread hangs on, in the order
// recorded. A record's commit is not synced of
// its own (a power cut may lose the last few, never a binding, nor the
// file's consistency); it reaches stable storage with the next binding's
// commit or a checkpoint.
//
// Thread-safe: every call holds the connection's lock.

#ifndef TARNWICK_STATE_MEMO_STORE_H_
#define TARNWICK_STATE_MEMO_STORE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "state/connection.h"

namespace tarnwick::state {

// A Telegram message: the chat it was sent in and its ID in that chat.
struct MessageKey {
  int64_t chat_id;
  int64_t message_id;

  bool operator==(const MessageKey&) const = default;
};

// What a message made: a memo, a comment on one, or, for the bot's answer
// to such a message, the thread that a reply to the answer joins.
struct MemoRecord {
  // The name of the memo or comment made, as the note server gave it, which
  // an edit of the message updates; empty for the bot's answer.
  std::string memo;
  int64_t user_id;     // Telegram user ID of the sender it was made for
  std::string digest;  // of the memo's content as last saved, any bytes
  // The memo that the thread hangs on, which a reply to the message
  // comments on; empty when that is `memo` itself.
  std::string root = {};

  // The memo a reply to the message comments on.
  const std::string& thread() const { return root.empty() ? memo : root; }

  bool operator==(const MemoRecord&) const = default;
};

// One stored memo record.
struct StoredMemo {
  MessageKey key;
  MemoRecord record;

  bool operator==(const StoredMemo&) const = default;
};

class MemoStore {
 public:
  // The table on `db`, whose statements it prepares; `db` outlives it.
  static Result<MemoStore> Open(Connection& db);

  // Every stored memo record, oldest first, once all but the newest `keep`
  // are deleted. Fails on a value of a type this code never writes.
  Result<std::vector<StoredMemo>> LoadMemos(size_t keep);

  // In one transaction, adds the record of `key` (or replaces it, keeping
  // its age) and deletes that of `forget`, if any. Not synced. Fails,
  // writing nothing, if the file or its log was deleted or replaced.
  Result<void> SaveMemo(const MessageKey& key, const MemoRecord& record,
                        const std::optional<MessageKey>& forget);

  // Replaces the digest of the record of `key`, if there is one. Not
  // synced. Fails, writing nothing, as SaveMemo does.
  Result<void> SaveMemoDigest(const MessageKey& key, std::string_view digest);

  // Deletes the record of `key`, if there is one. Not synced. Fails,
  // writing nothing, as SaveMemo does.
  Result<void> DeleteMemo(const MessageKey& key);

 private:
  MemoStore(Connection& db, int64_t last_seq) : db_(&db), last_seq_(last_seq) {}

  // Runs `write`, a prepared statement already bound, in a transaction
  // with `forget` run after it if it is given; nothing is written unless
  // both succeed.
  Result<void> WriteMemo(sqlite3_stmt* write, const MessageKey* forget);

  Connection* db_;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* delete_ = nullptr;
  int64_t last_seq_;  // of the newest record
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_MEMO_STORE_H_
