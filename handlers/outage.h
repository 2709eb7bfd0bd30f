// Outage is what the bot knows, with OUTBOX on, of a note server that
// cannot be reached: whether an outage is on, which chats were told that
// their messages wait, and how long to wait before the next attempt (1 s,
// doubling up to 60 s). Its begin and end are logged, one line each:
// "note server unreachable, holding updates" (ERROR, with the call's error
// and the updates waiting) and "note server reachable again" (INFO, with
// the updates that waited and the outage's length in seconds).
//
// Hold is the apiclient::Holding of one update's calls: while the server
// cannot be reached, the update waits, and so do those behind it; the
// update's chat is told once per outage. A stop of the run during a wait
// leaves the update to the next run (the state file keeps it) instead of
// waiting out the drain.
//
// Not thread-safe: used by the update worker alone.

#ifndef TARNWICK_HANDLERS_OUTAGE_H_
#define TARNWICK_HANDLERS_OUTAGE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "apiclient/call_context.h"
#include "telegram/bot.h"

namespace tarnwick::handlers {

// The reply of a chat whose update waits for the note server.
inline constexpr std::string_view kHeldNotice =
    "The note server cannot be reached now. Your messages are kept and will "
    "be saved when it is back.";

class Outage {
 public:
  // Waits `duration` or until `stop` is requested. Tests inject one that
  // does not sleep.
  using Sleep = std::function<void(std::chrono::milliseconds, std::stop_token)>;

  // An outage tracker for a run that stops when `run_stop` is requested.
  explicit Outage(std::stop_token run_stop, Sleep wait = {});

  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;

  // Whether an outage is on.
  bool active() const { return active_; }

 private:
  friend class Hold;

  // A call of an update from chat `chat_id` found the server unreachable
  // with `status`: begins the outage if none is on, tells the chat if it
  // was not told yet, and waits. False when the run stops (or `halt` is
  // requested) first.
  bool Wait(telegram::Bot& bot, int64_t chat_id, const std::string& status,
            std::stop_token halt);
  // A call got an answer: ends the outage, if one is on.
  void Answered(telegram::Bot& bot);

  const std::stop_token run_stop_;
  const Sleep sleep_;
  bool active_ = false;
  std::chrono::steady_clock::time_point since_;
  std::chrono::milliseconds backoff_;
  std::unordered_set<int64_t> told_;  // Chats told in this outage.
};

class Hold final : public apiclient::Holding {
 public:
  // The holding of the calls made for an update from chat `chat_id`, whose
  // handling `halt` cuts short.
  Hold(Outage& outage, telegram::Bot& bot, int64_t chat_id,
       std::stop_token halt)
      : outage_(outage), bot_(bot), chat_id_(chat_id), halt_(std::move(halt)) {}

  bool Wait(const std::string& status) override;
  void Answered() override { outage_.Answered(bot_); }

  // True once a wait gave up because the run stops: the update is to be
  // left unhandled, without a reply, for the next run.
  bool left() const { return left_; }

 private:
  Outage& outage_;
  telegram::Bot& bot_;
  const int64_t chat_id_;
  const std::stop_token halt_;
  bool left_ = false;
};

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_OUTAGE_H_
