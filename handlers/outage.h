// Outage is what the bot knows, with OUTBOX on, of a note server that
// cannot be reached: whether an outage is on, which chats were told that
// their messages wait, and how long to wait before the next attempt (1 s,
// doubling up to 60 s). Its begin and end are logged, one line each:
// "note server unreachable, holding updates" (ERROR, with the call's error
// and the updates waiting) and "note server reachable again" (INFO, with
// the updates that waited and the outage's length in seconds).
//
// A call refused as unreachable is an outage only if the server answers
// nothing else: a probe (GetAuthStatus with the same token) tells. Where
// the server answers the probe, the refusal is the update's own (a proxy
// that refuses one body, a handler that fails one request): the update is
// tried again for 30 s at most, then fails with its usual reply, and
// nobody else waits for it.
//
// Each chat is told once per outage, as soon as an update of its that the
// state file keeps is taken during the outage, or when the outage begins
// for those taken before.
//
// Hold is the apiclient::Holding of one update's calls. A stop of the run
// during a wait leaves the update to the next run (the state file keeps
// it) instead of waiting out the drain.
//
// Thread-safety: Taken may be called from any thread (the poller's); the
// rest, and Hold, by the update worker alone.

#ifndef TARNWICK_HANDLERS_OUTAGE_H_
#define TARNWICK_HANDLERS_OUTAGE_H_

#include <grpcpp/channel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_set>
#include <vector>

#include "apiclient/auth_service_client.h"
#include "apiclient/call_context.h"
#include "sleep/sleep.h"
#include "telegram/bot.h"

namespace tarnwick::handlers {

// The reply of a chat whose update waits for the note server.
inline constexpr std::string_view kHeldNotice =
    "The note server cannot be reached now. Your messages are kept and will "
    "be saved when it is back.";

// Whether the note server answers a GetAuthStatus made with `token` within
// 5 s, any status but UNAVAILABLE counting as an answer; false once `stop`
// is requested. With `channel`, gRPC's reconnect back-off is cut short
// first, so that a server that is back is reached at once.
bool ServerAnswers(const apiclient::AuthServiceClient& auth,
                   grpc::Channel* channel, const std::string& token,
                   std::stop_token stop);

class Outage {
 public:
  using Clock = std::chrono::steady_clock;
  struct Options {
    // Whether the server answers a call made with a token (see
    // ServerAnswers), given up when the stop token is requested.
    std::function<bool(const std::string&, std::stop_token)> probe = {};
    // Waits a while or until the stop token is requested; tests inject one
    // that does not sleep, and a clock of their own.
    std::function<void(std::chrono::milliseconds, std::stop_token)> sleep =
        sleep::SleepUnlessStopped;
    std::function<Clock::time_point()> now = Clock::now;
  };

  // An outage tracker for a run that stops when `run_stop` is requested.
  Outage(std::stop_token run_stop, Options options);

  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;

  // Whether an outage is on.
  bool active() const;

  // The poller took `update`, which the state file keeps: during an
  // outage, its chat is told by the worker, if it was not told yet.
  void Taken(const telegram::Update& update);

 private:
  friend class Hold;

  // Where one update's refusals by a server that answers stand.
  struct Refusal {
    std::optional<Clock::time_point> since;
    std::chrono::milliseconds backoff;
  };
  enum class Next { kRetry, kGiveUp, kLeave };

  // A call with `token` of an update from chat `chat_id` failed UNAVAILABLE
  // with `status`: tells an outage from a refusal of this update, and waits
  // before the next attempt, or gives up. kLeave when the run stops (or
  // `halt` is requested) first.
  Next Wait(telegram::Bot& bot, int64_t chat_id, const std::string& status,
            const std::string& token, std::stop_token halt, Refusal& refusal);
  // A call got an answer: ends the outage, if one is on.
  void Answered(telegram::Bot& bot);
  // Waits `duration` until `ended`, telling the chats taken meanwhile.
  void SleepTelling(telegram::Bot& bot, std::chrono::milliseconds duration,
                    std::stop_token ended);
  // Sends the notice to each chat due to be told.
  void TellPending(telegram::Bot& bot);
  // Makes `chat` due to be told, unless it was; with mu_ held.
  void Due(int64_t chat);

  const std::stop_token run_stop_;
  const Options options_;
  Clock::time_point since_;
  std::chrono::milliseconds backoff_;
  mutable std::mutex mu_;
  bool active_ = false;               // guarded by mu_
  std::unordered_set<int64_t> told_;  // in this outage; guarded by mu_
  std::vector<int64_t> pending_;      // to be told; guarded by mu_
  std::stop_source* wake_ = nullptr;  // of the sleep on; guarded by mu_
};

class Hold final : public apiclient::Holding {
 public:
  // The holding of the calls made for an update from chat `chat_id`, whose
  // handling `halt` cuts short.
  Hold(Outage& outage, telegram::Bot& bot, int64_t chat_id,
       std::stop_token halt)
      : outage_(outage),
        bot_(bot),
        chat_id_(chat_id),
        halt_(std::move(halt)),
        refusal_{.since = std::nullopt, .backoff = {}} {}

  bool Wait(const std::string& status, const std::string& token) override;
  void Answered() override { outage_.Answered(bot_); }

  // True once a wait gave up because the run stops: the update is to be
  // left unhandled, without a reply, for the next run.
  bool left() const { return left_; }

 private:
  Outage& outage_;
  telegram::Bot& bot_;
  const int64_t chat_id_;
  const std::stop_token halt_;
  Outage::Refusal refusal_;
  bool left_ = false;
};

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_OUTAGE_H_
