/*
 * Sleeps on a condition variable that only a stop request or the timeout ends.
 */
#include "sleep/sleep.h"

#include <condition_variable>
#include <mutex>

namespace tarnwick::sleep {

void SleepUnlessStopped(std::chrono::milliseconds duration,
                        std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The constant false predicate sends a spurious wakeup back to waiting.
  cv.wait_for(lock, stop, duration, [] { return false; });
}

}  // namespace tarnwick::sleep
