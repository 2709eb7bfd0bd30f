#include "telegram/update_queue.h"

#include <utility>

namespace tarnwick::telegram {

bool UpdateQueue::Push(Update update, std::stop_token stop) {
  {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop,
                        [this] { return updates_.size() < capacity_; })) {
      return false;
    }
    updates_.push_back(std::move(update));
  }
  not_empty_.notify_one();
  return true;
}

std::optional<Update> UpdateQueue::Pop(std::stop_token stop) {
  std::optional<Update> update;
  {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [this] { return !updates_.empty(); })) {
      return std::nullopt;
    }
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

}  // namespace tarnwick::telegram
