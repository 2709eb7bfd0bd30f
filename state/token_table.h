// TokenTable maps Telegram user IDs to access tokens, compactly enough to
// hold millions: an open-addressing hash table of 12-byte slots (a user ID
// and a token's place) over the tokens' bytes, each behind its length,
// packed into large blocks. Blocks never move, so growing the table copies
// slots only, and freeing it frees a few blocks, not an allocation per
// entry. A table reserved for a known count is sized to it, not to a power
// of two. The tokens' blocks hold at most 4 GiB in all (some 90 million
// tokens); storing more stops the process. A token
// replaced by one no longer than itself is overwritten in place; the bytes
// that longer replacements leave behind are reclaimed by repacking the
// tokens once they outweigh the live ones.
//
// Thread-safe: lookups share a lock, stores hold it alone. No lock is held
// between calls, so a caller may look a user up, make a slow call, and store
// the result without blocking other users of the table.

#ifndef TARNWICK_STATE_TOKEN_TABLE_H_
#define TARNWICK_STATE_TOKEN_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::state {

class TokenTable {
  // A token's place: the block's number, from 1, over the offset of its
  // first byte within the block; 0 for none. At the place are the token's
  // length (LEB128) and then its bytes.
  using Ref = uint32_t;
  // A free slot has no token. Packed: slots are most of the table.
  struct __attribute__((packed)) Slot {
    int64_t user_id;
    Ref token;
  };
  static_assert(sizeof(Slot) == 12);

 public:
  TokenTable() = default;
  TokenTable(const TokenTable&) = delete;
  TokenTable& operator=(const TokenTable&) = delete;

  // Makes room for `count` entries in all, so that storing up to that many
  // grows nothing but the blocks.
  void Reserve(size_t count);

  // A copy of the token stored under `user_id`, or nothing.
  std::optional<std::string> Load(int64_t user_id) const;

  // Stores `token` under `user_id`, adding the entry or replacing its token.
  void Store(int64_t user_id, std::string_view token);

  // Stores many entries faster than a Store each, for loading a table: it
  // holds the table's lock from construction to destruction, and overlaps
  // the memory accesses of successive entries. An entry is in the table
  // once the batch is destroyed. Not thread-safe.
  class Batch {
   public:
    explicit Batch(TokenTable& table) : table_(table), lock_(table.mu_) {}
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // Stores `token` under `user_id`, as TokenTable::Store does.
    void Store(int64_t user_id, std::string_view token);

   private:
    static constexpr size_t kAhead = 16;  // entries whose slots are fetched

    // Places the oldest pending entry.
    void Flush();

    TokenTable& table_;
    std::unique_lock<std::shared_mutex> lock_;
    Slot pending_[kAhead];
    size_t count_ = 0;  // entries in pending_
    size_t first_ = 0;  // the oldest of them
  };

  // The number of entries.
  size_t size() const;

  // The bytes the slots and blocks hold, used or not.
  size_t ApproximateMemoryUsage() const;

 private:
  // Where the search for `user_id` starts.
  size_t Home(int64_t user_id) const;
  // The slot of `user_id`, or the free slot where it belongs. Requires
  // at least one free slot.
  Slot& Find(int64_t user_id) const;
  // Grows the table if it could not take `entries` more.
  void MakeRoom(size_t entries);
  // Points the slot of `entry`'s user at `entry`'s token, which is in a
  // block already; the token it replaces is left behind.
  void Place(const Slot& entry);
  // Moves every entry into a table of `capacity` slots.
  void Rehash(size_t capacity);
  // `bytes` of block space for one token: its place.
  Ref Allocate(size_t bytes);
  // The first byte at `ref`, which is not 0.
  char* At(Ref ref) const;
  // Repacks once the tokens left behind outweigh the live ones.
  void RepackIfWasteful();
  // Copies every live token into fresh blocks and frees the old ones.
  void Repack();

  mutable std::shared_mutex mu_;
  std::unique_ptr<Slot[]> slots_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t blocks_bytes_ = 0;
  size_t next_ = 0;        // offset of the first free byte of the last block
  size_t room_ = 0;        // free bytes from next_ on
  size_t live_bytes_ = 0;  // encoded tokens that slots point at
  size_t dead_bytes_ = 0;  // encoded tokens left behind by replacements
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_TOKEN_TABLE_H_
