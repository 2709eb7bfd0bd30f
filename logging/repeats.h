// Repeats logs a failure that may come again and again, as every write does
// on a full disk: the first at once, then, while the same error goes on, at
// most one line a minute that counts the repeats since the last line, and
// one line when a success ends the run. A different error starts a new run.
//
// Thread-safe.

#ifndef TARNWICK_LOGGING_REPEATS_H_
#define TARNWICK_LOGGING_REPEATS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "logging/logger.h"

namespace tarnwick::logging {

class Repeats {
 public:
  using Clock = std::chrono::steady_clock;

  // Logs ERROR `message` for failures and INFO `cleared` at the end of a
  // run, on `log`, reading the time from `now`.
  Repeats(std::string message, std::string cleared,
          Logger& log = StandardError(),
          std::function<Clock::time_point()> now = Clock::now);

  Repeats(const Repeats&) = delete;
  Repeats& operator=(const Repeats&) = delete;

  // A failure with the error text `err`: "<message> [extra] err=..." now if
  // it begins a run, else "<message> [extra] err=... repeated=<n>" once a
  // minute; `extra`, if its key is not empty, describes this failure alone.
  void Failed(std::string_view err, Attr extra = {});

  // A success: "<cleared> failures=<n>" if a run was on.
  void Succeeded();

 private:
  const std::string message_;
  const std::string cleared_;
  Logger& log_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::string err_;        // of the run on; empty: none
  uint64_t unlogged_ = 0;  // failures since the last line
  uint64_t failures_ = 0;  // in the run
  Clock::time_point logged_;
};

}  // namespace tarnwick::logging

#endif  // TARNWICK_LOGGING_REPEATS_H_
