// UpdateQueue is the bounded first-in, first-out queue between the poller,
// which pushes the updates it takes, and the worker, which pops them in the
// same order. Push waits while the queue is full and Pop while it is
// empty; both give up when their stop token is requested.
//
// Behind the updates it holds, the queue may hold a run of updates that
// wait in an UpdateStore alone, by seq, beyond its capacity: while one
// waits so, Push waits for the run to drain, so that the order is kept.
//
// Thread-safe.

#ifndef TARNWICK_TELEGRAM_UPDATE_QUEUE_H_
#define TARNWICK_TELEGRAM_UPDATE_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

#include "telegram/types.h"

namespace tarnwick::telegram {

// An update as the poller took it: with its place in the order of taking
// and whether an UpdateStore keeps it.
struct Taken {
  Update update;
  uint64_t seq = 0;
  bool kept = false;
  // Kept, and not in memory: `update` is empty, to be read from the store.
  bool spilled = false;
};

class UpdateQueue {
 public:
  // A queue holding at most `capacity` (at least 1) updates.
  explicit UpdateQueue(size_t capacity) : capacity_(capacity) {}

  UpdateQueue(const UpdateQueue&) = delete;
  UpdateQueue& operator=(const UpdateQueue&) = delete;

  // Appends `update`, waiting while the queue is full or holds spilled
  // updates. Returns false, and drops `update`, if `stop` is requested
  // while it waits.
  bool Push(Taken update, std::stop_token stop);

  // Appends the update kept in the store as `seq`, above every seq queued,
  // without waiting; the run then holds every seq up to `seq`.
  void PushSpilled(uint64_t seq);

  // Waits until fewer than `limit` spilled updates are queued; false if
  // `stop` is requested first.
  bool WaitForSpillRoom(size_t limit, std::stop_token stop);

  // Whether a Push now would wait: the queue is full or holds spilled
  // updates.
  bool Crowded() const;

  // Removes and returns the oldest update, waiting while the queue is empty
  // (a spilled one with its seq only). Returns nullopt if `stop` is
  // requested while the queue is empty.
  std::optional<Taken> Pop(std::stop_token stop);

  // Calls `visit` with each update held in memory that a store keeps, in
  // order, with the queue's lock held.
  void ForEachKept(const std::function<void(const Update&)>& visit) const;

  // The number of updates held now, spilled ones included.
  size_t size() const;

  // The number of spilled updates held now.
  size_t spilled() const;

 private:
  // Wakes every waiter to look at its stop token.
  void WakeAll();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Taken> updates_;  // Guarded by mu_.
  // The spilled run, behind updates_: the spilled_ seqs from spill_first_
  // to spill_last_ (some may be missing from the store; the worker skips
  // those). Guarded by mu_.
  uint64_t spill_first_ = 0;
  uint64_t spill_last_ = 0;
  size_t spilled_ = 0;
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_UPDATE_QUEUE_H_
