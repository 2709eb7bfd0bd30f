#include "telegram/update_queue.h"

#include <utility>

namespace tarnwick::telegram {

// Each wait registers its stop callback before it takes the lock: the
// callback takes the lock too, so it cannot run between a waiter's check
// and its sleep, and the callback is gone before the lock is let go of.
// Notifications are made without the lock, so a waiter wakes once, to a
// free lock.

bool UpdateQueue::Push(Taken update, std::stop_token stop) {
  {
    const std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] {
      return updates_.size() < capacity_ || stop.stop_requested();
    });
    if (updates_.size() >= capacity_) return false;
    updates_.push_back(std::move(update));
  }
  not_empty_.notify_one();
  return true;
}

std::optional<Taken> UpdateQueue::Pop(std::stop_token stop) {
  std::optional<Taken> update;
  {
    const std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock,
                    [&] { return !updates_.empty() || stop.stop_requested(); });
    if (updates_.empty()) return std::nullopt;
    update = std::move(updates_.front());
    updates_.pop_front();
  }
  not_full_.notify_one();
  return update;
}

size_t UpdateQueue::size() const {
  std::lock_guard lock(mu_);
  return updates_.size();
}

void UpdateQueue::WakeAll() {
  std::lock_guard lock(mu_);
  not_full_.notify_all();
  not_empty_.notify_all();
}

}  // namespace tarnwick::telegram
