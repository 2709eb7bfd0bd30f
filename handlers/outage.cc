#include "handlers/outage.h"

#include <algorithm>
#include <utility>

#include "logging/logger.h"
#include "sleep/sleep.h"

namespace tarnwick::handlers {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstWait{1000};
constexpr milliseconds kLongestWait{60000};

}  // namespace

Outage::Outage(std::stop_token run_stop, Sleep wait)
    : run_stop_(std::move(run_stop)),
      sleep_(wait ? std::move(wait) : sleep::SleepUnlessStopped),
      backoff_(kFirstWait) {}

bool Outage::Wait(telegram::Bot& bot, int64_t chat_id,
                  const std::string& status, std::stop_token halt) {
  // The wait ends at the run's stop or at the halt, whichever comes first.
  std::stop_source ended;
  const auto end = [&ended] { ended.request_stop(); };
  const std::stop_callback on_stop(run_stop_, end);
  const std::stop_callback on_halt(halt, end);
  if (ended.stop_requested()) return false;
  if (!active_) {
    active_ = true;
    since_ = std::chrono::steady_clock::now();
    backoff_ = kFirstWait;
    logging::StandardError().Error(
        "note server unreachable, holding updates",
        {{"err", status}, {"held", std::to_string(bot.Waiting())}});
  }
  if (told_.insert(chat_id).second) {
    (void)bot.SendMessage(chat_id, kHeldNotice);
  }
  sleep_(backoff_, ended.get_token());
  backoff_ = std::min(backoff_ * 2, kLongestWait);
  return !ended.stop_requested();
}

void Outage::Answered(telegram::Bot& bot) {
  if (!active_) return;
  active_ = false;
  told_.clear();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::now() - since_);
  logging::StandardError().Info("note server reachable again",
                                {{"held", std::to_string(bot.Waiting())},
                                 {"seconds", std::to_string(seconds.count())}});
}

bool Hold::Wait(const std::string& status) {
  if (outage_.Wait(bot_, chat_id_, status, halt_)) return true;
  left_ = true;
  return false;
}

}  // namespace tarnwick::handlers
