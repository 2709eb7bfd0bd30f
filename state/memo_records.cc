/*
 * Keeps a map of records in step with a ring of their keys, and passes each change on to the state
 * file once one is opened. Every key in the map has one slot in the ring, so a new key at capacity
 * takes over the oldest slot and the key it displaces leaves the map. Replacing or forgetting a
 * record changes only the map's value. Memory changes before the file does, so a failed write
 * leaves the file behind, not memory.
 */
#include "state/memo_records.h"

#include <algorithm>
#include <utility>

namespace tarnwick::state {

size_t MemoRecords::KeyHash::operator()(const MessageKey& key) const noexcept {
  // Message IDs count up within a chat: a multiplicative mix spreads both
  // halves over the word before the map takes its remainder.
  uint64_t h = static_cast<uint64_t>(key.chat_id) * 0x9E3779B97F4A7C15ull;
  h ^= static_cast<uint64_t>(key.message_id) + (h >> 29);
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

// A capacity of 0 would leave Store indexing an empty ring and dividing by zero.
MemoRecords::MemoRecords(size_t capacity)
    : capacity_(std::max<size_t>(capacity, 1)) {}

Result<void> MemoRecords::Open(std::shared_ptr<StateFile> file) {
  // Loaded before anything is cleared, so that a failure leaves the records in memory as they
  // were.
  Result<std::vector<StoredMemo>> stored = file->memos().LoadMemos(capacity_);
  if (!stored) return Fail(stored.error());
  std::lock_guard lock(mu_);
  records_.clear();
  order_.clear();
  oldest_ = 0;
  for (StoredMemo& memo : *stored) {
    if (records_.insert_or_assign(memo.key, std::move(memo.record)).second) {
      order_.push_back(memo.key);
    }
  }
  file_ = std::move(file);
  return {};
}

std::optional<MemoRecord> MemoRecords::Lookup(const MessageKey& key) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  // A forgotten record is one that names nothing.
  if (it == records_.end() || it->second.thread().empty()) return std::nullopt;
  return it->second;
}

Result<void> MemoRecords::Store(const MessageKey& key, MemoRecord record) {
  std::lock_guard lock(mu_);
  std::optional<MessageKey> forgotten;
  const MemoRecord* stored;
  if (auto it = records_.find(key); it != records_.end()) {
    it->second = std::move(record);
    stored = &it->second;
  } else {
    if (order_.size() < capacity_) {
      order_.push_back(key);
    } else {
      // With capacity 3 and keys 1, 2, 3 in the ring, storing 4 puts it in slot 0, drops 1 and
      // moves oldest_ to 1.
      forgotten = std::exchange(order_[oldest_], key);
      records_.erase(*forgotten);
      oldest_ = (oldest_ + 1) % capacity_;
    }
    stored = &records_.emplace(key, std::move(record)).first->second;
  }
  if (!file_) return {};
  return file_->memos().SaveMemo(key, *stored, forgotten);
}

Result<void> MemoRecords::UpdateDigest(const MessageKey& key,
                                       std::string digest) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return {};
  it->second.digest = std::move(digest);
  if (!file_) return {};
  // The parameter has been moved from, so the map's copy is what gets written.
  return file_->memos().SaveMemoDigest(key, it->second.digest);
}

Result<void> MemoRecords::Forget(const MessageKey& key) {
  std::lock_guard lock(mu_);
  auto it = records_.find(key);
  if (it == records_.end()) return {};
  // Its slot in order_ stays, so that the ring ages it out in its turn.
  it->second = {.memo = {}, .user_id = 0, .digest = {}};
  if (!file_) return {};
  return file_->memos().DeleteMemo(key);
}

size_t MemoRecords::size() const {
  std::lock_guard lock(mu_);
  return records_.size();
}

}  // namespace tarnwick::state
