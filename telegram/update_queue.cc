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
      return (updates_.size() < capacity_ && spilled_ == 0) ||
             stop.stop_requested();
    });
    if (updates_.size() >= capacity_ || spilled_ > 0) return false;
    updates_.push_back(std::move(update));
  }
  not_empty_.notify_one();
  return true;
}

void UpdateQueue::PushSpilled(uint64_t seq) {
  {
    std::lock_guard lock(mu_);
    if (spilled_ == 0) spill_first_ = seq;
    spill_last_ = seq;
    spilled_ = spill_last_ - spill_first_ + 1;
  }
  not_empty_.notify_one();
}

bool UpdateQueue::WaitForSpillRoom(size_t limit, std::stop_token stop) {
  const std::stop_callback wake(stop, [this] { WakeAll(); });
  std::unique_lock lock(mu_);
  not_full_.wait(lock,
                 [&] { return spilled_ < limit || stop.stop_requested(); });
  return spilled_ < limit;
}

bool UpdateQueue::Crowded() const {
  std::lock_guard lock(mu_);
  return updates_.size() >= capacity_ || spilled_ > 0;
}

std::optional<Taken> UpdateQueue::Pop(std::stop_token stop) {
  std::optional<Taken> update;
  {
    const std::stop_callback wake(stop, [this] { WakeAll(); });
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] {
      return !updates_.empty() || spilled_ > 0 || stop.stop_requested();
    });
    if (!updates_.empty()) {
      update = std::move(updates_.front());
      updates_.pop_front();
    } else if (spilled_ > 0) {
      update.emplace();
      update->seq = spill_first_;
      update->kept = true;
      update->spilled = true;
      ++spill_first_;
      --spilled_;
    } else {
      return std::nullopt;
    }
  }
  // Push and WaitForSpillRoom may both wait for this.
  not_full_.notify_all();
  return update;
}

void UpdateQueue::ForEachKept(
    const std::function<void(const Update&)>& visit) const {
  std::lock_guard lock(mu_);
  for (const Taken& taken : updates_) {
    if (taken.kept) visit(taken.update);
  }
}

size_t UpdateQueue::size() const {
  std::lock_guard lock(mu_);
  return updates_.size() + spilled_;
}

size_t UpdateQueue::spilled() const {
  std::lock_guard lock(mu_);
  return spilled_;
}

void UpdateQueue::WakeAll() {
  std::lock_guard lock(mu_);
  not_full_.notify_all();
  not_empty_.notify_all();
}

}  // namespace tarnwick::telegram
