/*
 * Thins out log lines for a repeating failure by comparing each error text with that of the
 * current run. A non-empty err_ means that a run is on. Both methods hold mu_ while they log, so
 * lines appear in the order of the counts they show.
 */
#include "logging/repeats.h"

#include <utility>

namespace tarnwick::logging {
namespace {

constexpr std::chrono::minutes kInterval{1};

}  // namespace

Repeats::Repeats(std::string message, std::string cleared, Logger& log,
                 std::function<Clock::time_point()> now)
    : message_(std::move(message)),
      cleared_(std::move(cleared)),
      log_(log),
      now_(std::move(now)) {}

void Repeats::Failed(std::string_view err, Attr extra) {
  std::lock_guard lock(mu_);
  const Clock::time_point now = now_();
  ++failures_;
  // A changed error drops the old run's counts without a cleared line.
  if (err_.empty() || err != err_) {
    err_ = err.empty() ? std::string("unknown error") : std::string(err);
    failures_ = 1;
    unlogged_ = 0;
    logged_ = now;
    if (extra.key.empty()) {
      log_.Error(message_, {{"err", err_}});
    } else {
      log_.Error(message_, {extra, {"err", err_}});
    }
    return;
  }
  ++unlogged_;
  // With failures at 0, 20, 40 and 60 seconds, the last one logs repeated=3, itself included.
  if (now - logged_ < kInterval) return;
  const std::string repeated = std::to_string(unlogged_);
  if (extra.key.empty()) {
    log_.Error(message_, {{"err", err_}, {"repeated", repeated}});
  } else {
    log_.Error(message_, {extra, {"err", err_}, {"repeated", repeated}});
  }
  unlogged_ = 0;
  logged_ = now;
}

void Repeats::Succeeded() {
  std::lock_guard lock(mu_);
  if (err_.empty()) return;
  log_.Info(cleared_, {{"failures", std::to_string(failures_)}});
  err_.clear();
  failures_ = 0;
  unlogged_ = 0;
}

}  // namespace tarnwick::logging
