/*
 * Decides whether an update whose call found the note server unavailable is tried again, fails or
 * stays for the next run. Hold::Wait passes the failure to Outage::Wait, which probes the server,
 * then sleeps on the update's own back-off or on the one the outage shares between updates. The
 * poller enters through Taken and meets the worker in the state under mu_, which is released
 * before sleeping or sending.
 */
#include "handlers/outage.h"

#include <grpcpp/channel.h>

#include <algorithm>
#include <utility>

#include "apiclient/metadata.h"
#include "logging/logger.h"
#include "sleep/sleep.h"

namespace tarnwick::handlers {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kFirstWait{1000};
constexpr milliseconds kLongestWait{60000};
constexpr std::chrono::seconds kProbeLimit{5};
// How long an update refused by a server that answers is tried again.
constexpr std::chrono::seconds kRefusedFor{30};

// The chat of an update's message or edit, if any.
std::optional<int64_t> ChatOf(const telegram::Update& update) {
  if (update.message) return update.message->chat.id;
  if (update.edited_message) return update.edited_message->chat.id;
  return std::nullopt;
}

}  // namespace

bool ServerAnswers(const apiclient::AuthServiceClient& auth,
                   grpc::Channel* channel, const std::string& token,
                   std::stop_token stop) {
  if (channel != nullptr) {
    grpc::experimental::ChannelResetConnectionBackoff(channel);
  }
  apiclient::CallContext context(std::move(stop));
  if (!apiclient::Authorize(context.get(), token)) return false;
  // Waits for the connection that the reset starts, up to the limit.
  context.get().set_wait_for_ready(true);
  context.get().set_deadline(std::chrono::system_clock::now() + kProbeLimit);
  const apiclient::CallResult<velnor::api::v1::User> answer =
      auth.GetAuthStatus(context.get(),
                         velnor::api::v1::GetAuthStatusRequest());
  if (answer) return true;
  // An error such as UNAUTHENTICATED still proves that a server replied. DEADLINE_EXCEEDED is the
  // probe's limit running out and CANCELLED its stop, so neither does.
  switch (answer.error().error_code()) {
    case grpc::UNAVAILABLE:
    case grpc::DEADLINE_EXCEEDED:
    case grpc::CANCELLED:
      return false;
    default:
      return true;
  }
}

Outage::Outage(std::stop_token run_stop, Options options)
    : run_stop_(std::move(run_stop)),
      options_(std::move(options)),
      backoff_(kFirstWait) {}

bool Outage::active() const {
  std::lock_guard lock(mu_);
  return active_;
}

void Outage::Taken(const telegram::Update& update) {
  const std::optional<int64_t> chat = ChatOf(update);
  if (!chat) return;
  std::lock_guard lock(mu_);
  if (!active_) return;
  Due(*chat);
  // Stays under mu_ because wake_ points into the worker's stack; the worker clears it under the
  // same lock before that object dies.
  if (wake_ != nullptr) wake_->request_stop();
}

void Outage::Due(int64_t chat) {
  if (told_.insert(chat).second) pending_.push_back(chat);
}

Outage::Next Outage::Wait(telegram::Bot& bot, int64_t chat_id,
                          const std::string& status, const std::string& token,
                          std::stop_token halt, Refusal& refusal) {
  // The wait ends at the run's stop or at the halt, whichever comes first.
  std::stop_source ended;
  const auto end = [&ended] { ended.request_stop(); };
  const std::stop_callback on_stop(run_stop_, end);
  const std::stop_callback on_halt(halt, end);
  if (ended.stop_requested()) return Next::kLeave;
  if (options_.probe && options_.probe(token, ended.get_token())) {
    // The server answers: the refusal is this update's alone.
    Answered(bot);
    const Clock::time_point now = options_.now();
    if (!refusal.since) refusal = {.since = now, .backoff = kFirstWait};
    // With calls that fail at once, refusals come at 0, 1, 3, 7, 15 and 31 s: the one at 15 s
    // still earns a 16 s sleep, the one at 31 s gives up after five retries.
    if (now - *refusal.since >= kRefusedFor) return Next::kGiveUp;
    options_.sleep(refusal.backoff, ended.get_token());
    refusal.backoff = std::min(refusal.backoff * 2, kLongestWait);
    return ended.stop_requested() ? Next::kLeave : Next::kRetry;
  }
  // A probe cut short by the stop also returns false, and must not begin an outage.
  if (ended.stop_requested()) return Next::kLeave;
  bool began = false;
  {
    std::lock_guard lock(mu_);
    if (!active_) {
      active_ = began = true;
      since_ = options_.now();
      backoff_ = kFirstWait;
    }
    Due(chat_id);
  }
  if (began) {
    logging::StandardError().Error(
        "note server unreachable, holding updates",
        {{"err", status}, {"held", std::to_string(bot.Waiting())}});
    // Those taken before the outage began wait as well.
    bot.ForEachKeptWaiting([this](const telegram::Update& update) {
      // active_ is already set, so Taken may queue the same chat meanwhile; told_ keeps it from
      // being queued twice.
      if (const std::optional<int64_t> chat = ChatOf(update)) {
        std::lock_guard lock(mu_);
        Due(*chat);
      }
    });
  }
  SleepTelling(bot, backoff_, ended.get_token());
  backoff_ = std::min(backoff_ * 2, kLongestWait);
  return ended.stop_requested() ? Next::kLeave : Next::kRetry;
}

void Outage::SleepTelling(telegram::Bot& bot, milliseconds duration,
                          std::stop_token ended) {
  // Fixed once, so that a sleep cut short resumes for the time left instead of starting over.
  const Clock::time_point until = options_.now() + duration;
  while (true) {
    TellPending(bot);
    std::stop_source wake;
    const std::stop_callback forward(ended, [&wake] { wake.request_stop(); });
    {
      std::lock_guard lock(mu_);
      // A chat queued since TellPending found wake_ null and could wake nobody. Checking under the
      // lock that also publishes wake_ leaves no gap in which a chat would wait out the whole
      // sleep.
      if (!pending_.empty()) continue;
      wake_ = &wake;
    }
    // Rounded up so that the wait does not end early: 0.4 ms left sleeps 1 ms, not none.
    const auto left = std::chrono::ceil<milliseconds>(until - options_.now());
    if (left.count() > 0) options_.sleep(left, wake.get_token());
    {
      std::lock_guard lock(mu_);
      wake_ = nullptr;
    }
    // Only a chat taken meanwhile cuts the sleep short.
    const bool woken = wake.stop_requested() && !ended.stop_requested();
    if (!woken || options_.now() >= until) break;
  }
  TellPending(bot);
}

void Outage::TellPending(telegram::Bot& bot) {
  std::vector<int64_t> chats;
  {
    std::lock_guard lock(mu_);
    // Emptied under the lock but sent without it, so that a slow send does not block Taken. A
    // failed send is not repeated, as told_ still holds the chat.
    chats.swap(pending_);
  }
  for (const int64_t chat : chats) (void)bot.SendMessage(chat, kHeldNotice);
}

void Outage::Answered(telegram::Bot& bot) {
  std::lock_guard lock(mu_);
  if (!active_) return;
  active_ = false;
  told_.clear();
  // Notices not yet sent are dropped, since the server is back.
  pending_.clear();
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(options_.now() - since_);
  logging::StandardError().Info("note server reachable again",
                                {{"held", std::to_string(bot.Waiting())},
                                 {"seconds", std::to_string(seconds.count())}});
}

bool Hold::Wait(const std::string& status, const std::string& token) {
  switch (outage_.Wait(bot_, chat_id_, status, token, halt_, refusal_)) {
    case Outage::Next::kRetry:
      return true;
    case Outage::Next::kGiveUp:
      return false;
    case Outage::Next::kLeave:
      break;
  }
  // Tells this false from the one for giving up, after which the update fails with its usual
  // reply.
  left_ = true;
  return false;
}

}  // namespace tarnwick::handlers
