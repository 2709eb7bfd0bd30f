// SyncMap is a map that many threads may use at once. Each lookup and each
// store is one atomic operation on one entry; no lock is held between
// operations, so a caller may look a key up, make a slow call, and store the
// result without blocking other users of the map.
//
// Thread-safe.

#ifndef TARNWICK_SYNCMAP_SYNC_MAP_H_
#define TARNWICK_SYNCMAP_SYNC_MAP_H_

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

namespace tarnwick {

template <typename Key, typename Value>
class SyncMap {
 public:
  // A copy of the value stored under `key`, or nothing.
  std::optional<Value> Load(const Key& key) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Stores `value` under `key`, adding the entry or replacing its value.
  void Store(const Key& key, Value value) {
    std::unique_lock lock(mu_);
    entries_.insert_or_assign(key, std::move(value));
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, Value> entries_;
};

}  // namespace tarnwick

#endif  // TARNWICK_SYNCMAP_SYNC_MAP_H_
