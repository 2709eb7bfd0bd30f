// MemoRecords remembers which message made which memo or comment, so that
// an edit of the message can update it and a reply to it can comment on its
// thread's memo: for each Telegram message (chat and message ID), a
// MemoRecord, with a digest of the content saved (see ContentDigest), so
// that a long text costs no more memory than a short one. It holds the newest
// `capacity` records; storing one more forgets the oldest. Memory only by
// default; once a database is opened, its records are loaded and every later
// change is written through to it, unsynced (see MemoStore).
//
// Per record it keeps one hash-map node and one key in a ring of insertion
// order, beside the memo's name and digest; every operation is O(1).
//
// Thread-safe: one lock guards memory and the write to the database, so
// that both see the changes in the same order. Open must finish before
// other threads use the object.

#ifndef TARNWICK_STATE_MEMO_RECORDS_H_
#define TARNWICK_STATE_MEMO_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error/error.h"
#include "state/state_file.h"

namespace tarnwick::state {

class MemoRecords {
 public:
  // How many records the bot keeps.
  static constexpr size_t kCapacity = 10'000;

  // Keeps at most `capacity` records (at least one).
  explicit MemoRecords(size_t capacity = kCapacity);

  MemoRecords(const MemoRecords&) = delete;
  MemoRecords& operator=(const MemoRecords&) = delete;

  // Loads the newest `capacity` records of `file`, deleting older ones
  // from it, and writes every later change through to it. Call at most
  // once, before serving.
  Result<void> Open(std::shared_ptr<StateFile> file);

  // A copy of the record of the message `key`, or nothing (for a record
  // forgotten too).
  std::optional<MemoRecord> Lookup(const MessageKey& key) const;

  // Records that the message `key` made `record`'s memo, adding the record
  // as the newest (forgetting the oldest if full) or replacing it in place.
  // The record is in memory whatever happens; an error says that it could
  // not be written to the database.
  Result<void> Store(const MessageKey& key, MemoRecord record);

  // Replaces the digest of the content saved for the message `key`, after
  // its memo was updated; does nothing if there is no record of `key`. In
  // memory whatever happens, as Store.
  Result<void> UpdateDigest(const MessageKey& key, std::string digest);

  // Forgets the record of the message `key`, if there is one, as if it had
  // never been stored: in memory it keeps its place among the newest
  // `capacity` until it ages out, naming nothing. In memory whatever
  // happens, as Store.
  Result<void> Forget(const MessageKey& key);

  // The number of records held, forgotten ones included.
  size_t size() const;

 private:
  struct KeyHash {
    size_t operator()(const MessageKey& key) const noexcept;
  };

  const size_t capacity_;
  mutable std::mutex mu_;
  std::unordered_map<MessageKey, MemoRecord, KeyHash> records_;
  // Keys in insertion order: grows to capacity_, then oldest_ is the slot
  // that the next new key takes.
  std::vector<MessageKey> order_;
  size_t oldest_ = 0;
  std::shared_ptr<StateFile> file_;  // null: memory only
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_MEMO_RECORDS_H_
