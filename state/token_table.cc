#include "state/token_table.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarnwick::state {
namespace {

// Tokens are packed into blocks of this size; a longer one gets its own.
// A place holds a block's number over an offset within a block.
constexpr int kOffsetBits = 20;
constexpr size_t kBlockSize = size_t{1} << kOffsetBits;
constexpr size_t kMaxBlocks = (size_t{1} << (32 - kOffsetBits)) - 1;
constexpr size_t kMinCapacity = 16;
// Fibonacci hashing: the product's top bits spread consecutive IDs evenly.
constexpr uint64_t kGolden = 0x9E3779B97F4A7C15;

// A token as stored: its length in LEB128, then its bytes.
size_t EncodedSize(size_t length) {
  size_t size = 1 + length;
  for (; length >= 0x80; length >>= 7) ++size;
  return size;
}

void Encode(char* at, std::string_view token) {
  size_t length = token.size();
  for (; length >= 0x80; length >>= 7) {
    *at++ = static_cast<char>((length & 0x7f) | 0x80);
  }
  *at++ = static_cast<char>(length);
  if (!token.empty()) std::memcpy(at, token.data(), token.size());
}

std::string_view Decode(const char* at) {
  size_t length = 0;
  int shift = 0;
  unsigned char byte;
  do {
    byte = static_cast<unsigned char>(*at++);
    length |= static_cast<size_t>(byte & 0x7f) << shift;
    shift += 7;
  } while (byte & 0x80);
  return {at, length};
}

// Whether a table of `capacity` slots may hold `count` entries: at most
// three quarters full, so that probes stay short.
bool Fits(size_t count, size_t capacity) { return count * 4 <= capacity * 3; }

// The first byte at `ref` among `blocks`.
char* AtIn(const std::vector<std::unique_ptr<char[]>>& blocks, uint32_t ref) {
  return blocks[(ref >> kOffsetBits) - 1].get() +
         (ref & ((uint32_t{1} << kOffsetBits) - 1));
}

// The fewest slots that hold `count` entries.
size_t SlotsFor(size_t count) { return (count * 4 + 2) / 3; }

}  // namespace

void TokenTable::Reserve(size_t count) {
  std::unique_lock lock(mu_);
  MakeRoom(count > size_ ? count - size_ : 0);
}

std::optional<std::string> TokenTable::Load(int64_t user_id) const {
  std::shared_lock lock(mu_);
  if (size_ == 0) return std::nullopt;
  const Slot& slot = Find(user_id);
  if (slot.token == 0) return std::nullopt;
  return std::string(Decode(At(slot.token)));
}

void TokenTable::Store(int64_t user_id, std::string_view token) {
  std::unique_lock lock(mu_);
  const size_t needs = EncodedSize(token.size());
  Slot* slot = size_ > 0 ? &Find(user_id) : nullptr;
  if (slot != nullptr && slot->token != 0) {
    const size_t had = EncodedSize(Decode(At(slot->token)).size());
    if (needs <= had) {
      Encode(At(slot->token), token);
      live_bytes_ -= had - needs;
      dead_bytes_ += had - needs;
      return;
    }
  } else {
    MakeRoom(1);
  }
  const Ref at = Allocate(needs);
  Encode(At(at), token);
  live_bytes_ += needs;
  Place({user_id, at});
  RepackIfWasteful();
}

size_t TokenTable::size() const {
  std::shared_lock lock(mu_);
  return size_;
}

size_t TokenTable::ApproximateMemoryUsage() const {
  std::shared_lock lock(mu_);
  return capacity_ * sizeof(Slot) + blocks_bytes_;
}

TokenTable::Batch::~Batch() {
  while (count_ > 0) Flush();
  table_.RepackIfWasteful();
}

void TokenTable::Batch::Store(int64_t user_id, std::string_view token) {
  if (count_ == kAhead) Flush();
  if (!Fits(table_.size_ + count_ + 1, table_.capacity_)) {
    while (count_ > 0) Flush();
    table_.MakeRoom(1);
  }
  const size_t bytes = EncodedSize(token.size());
  const Ref at = table_.Allocate(bytes);
  Encode(table_.At(at), token);
  table_.live_bytes_ += bytes;
  // The slot is fetched now and written kAhead entries later, so that
  // the misses of successive entries overlap instead of adding up.
  __builtin_prefetch(&table_.slots_[table_.Home(user_id)], 1);
  pending_[(first_ + count_++) % kAhead] = {user_id, at};
}

void TokenTable::Batch::Flush() {
  table_.Place(pending_[first_]);
  first_ = (first_ + 1) % kAhead;
  --count_;
}

size_t TokenTable::Home(int64_t user_id) const {
  // The hash's top bits, scaled to the table: no power of two needed.
  const uint64_t hash = static_cast<uint64_t>(user_id) * kGolden;
  return static_cast<size_t>(
      (static_cast<unsigned __int128>(hash) * capacity_) >> 64);
}

TokenTable::Slot& TokenTable::Find(int64_t user_id) const {
  for (size_t i = Home(user_id);; i = i + 1 == capacity_ ? 0 : i + 1) {
    Slot& slot = slots_[i];
    if (slot.token == 0 || slot.user_id == user_id) return slot;
  }
}

void TokenTable::MakeRoom(size_t entries) {
  const size_t count = size_ + entries;
  if (Fits(count, capacity_)) return;
  // One entry more grows the table by half; a count known ahead sizes it
  // to that count and a little more, so that the first entries added after
  // a load do not grow it at once.
  const size_t capacity =
      entries == 1 ? capacity_ + capacity_ / 2 : SlotsFor(count + count / 32);
  Rehash(std::max({capacity, SlotsFor(count), kMinCapacity}));
}

void TokenTable::Place(const Slot& entry) {
  Slot& slot = Find(entry.user_id);
  if (slot.token == 0) {
    slot.user_id = entry.user_id;
    ++size_;
  } else {
    const size_t had = EncodedSize(Decode(At(slot.token)).size());
    live_bytes_ -= had;
    dead_bytes_ += had;
  }
  slot.token = entry.token;
}

void TokenTable::Rehash(size_t capacity) {
  const std::unique_ptr<Slot[]> old = std::move(slots_);
  const size_t old_capacity = capacity_;
  slots_ = std::make_unique<Slot[]>(capacity);  // every slot free
  capacity_ = capacity;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].token != 0) Find(old[i].user_id) = old[i];
  }
}

TokenTable::Ref TokenTable::Allocate(size_t bytes) {
  // A block starts wherever the last one cannot take the token, and so a
  // token always starts within the offsets a place can hold.
  if (bytes > room_) {
    if (blocks_.size() == kMaxBlocks) {
      std::fputs("panic: more than 4 GiB of access tokens to hold\n", stderr);
      std::abort();
    }
    const size_t size = std::max(bytes, kBlockSize);
    // Left uninitialised: a block's pages cost memory only once written.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    blocks_bytes_ += size;
    next_ = 0;
    room_ = size;
  }
  const Ref at = static_cast<Ref>(blocks_.size() << kOffsetBits | next_);
  next_ += bytes;
  room_ -= bytes;
  return at;
}

char* TokenTable::At(Ref ref) const { return AtIn(blocks_, ref); }

void TokenTable::RepackIfWasteful() {
  if (dead_bytes_ > live_bytes_ && dead_bytes_ > kBlockSize) Repack();
}

void TokenTable::Repack() {
  const std::vector<std::unique_ptr<char[]>> old_blocks = std::move(blocks_);
  blocks_.clear();
  blocks_bytes_ = 0;
  next_ = 0;
  room_ = 0;
  for (size_t i = 0; i < capacity_; ++i) {
    Slot& slot = slots_[i];
    if (slot.token == 0) continue;
    const char* const from = AtIn(old_blocks, slot.token);
    const size_t bytes = EncodedSize(Decode(from).size());
    const Ref at = Allocate(bytes);
    std::memcpy(At(at), from, bytes);
    slot.token = at;
  }
  dead_bytes_ = 0;
}

}  // namespace tarnwick::state
