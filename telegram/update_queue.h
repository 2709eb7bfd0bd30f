// UpdateQueue is the bounded first-in, first-out queue between the poller,
// which pushes the updates it takes, and the worker, which pops them in the
// same order. Push waits while the queue is full and Pop while it is
// empty; both give up when their stop token is requested.
//
// Thread-safe.

#ifndef TARNWICK_TELEGRAM_UPDATE_QUEUE_H_
#define TARNWICK_TELEGRAM_UPDATE_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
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
};

class UpdateQueue {
 public:
  // A queue holding at most `capacity` (at least 1) updates.
  explicit UpdateQueue(size_t capacity) : capacity_(capacity) {}

  UpdateQueue(const UpdateQueue&) = delete;
  UpdateQueue& operator=(const UpdateQueue&) = delete;

  // Appends `update`, waiting while the queue is full. Returns false, and
  // drops `update`, if `stop` is requested while the queue is full.
  bool Push(Taken update, std::stop_token stop);

  // Removes and returns the oldest update, waiting while the queue is empty.
  // Returns nullopt if `stop` is requested while the queue is empty.
  std::optional<Taken> Pop(std::stop_token stop);

  // The number of updates held now.
  size_t size() const;

 private:
  // Wakes every waiter to look at its stop token.
  void WakeAll();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<Taken> updates_;  // Guarded by mu_.
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_UPDATE_QUEUE_H_
