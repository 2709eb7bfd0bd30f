// Call is the skeleton of every note-server call a handler makes for a
// message: with a token, the context's stop and hold (CallWith); a failure
// is logged and answered (Failed), an update the hold leaves to the next run
// neither. CallFor is both, for a message that makes one call.
//
// Used by the update worker alone.

#ifndef TARNWICK_HANDLERS_CALL_H_
#define TARNWICK_HANDLERS_CALL_H_

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apiclient/call_context.h"
#include "handlers/answer.h"
#include "handlers/context.h"
#include "logging/logger.h"

namespace tarnwick::handlers {

// What a failed call logs (with the memo it was for as `memo`, if given,
// and its error as `err`; nothing if empty) and answers.
struct Failure {
  std::string_view log;
  std::string_view answer;
  std::string_view memo = {};
};

// Makes `call` (grpc::ClientContext& -> CallResult<Response>) with `token`,
// the context's stop and hold: the response, or the error's text.
template <typename Response, typename Call>
std::expected<Response, std::string> CallWith(const Context& ctx,
                                              const std::string& token,
                                              Call&& call) {
  return apiclient::CallWithToken<Response>(token, ctx.stop,
                                            std::forward<Call>(call), ctx.hold);
}

// Whether the hold left the update for the next run, unanswered.
inline bool Left(const Context& ctx) {
  return ctx.hold != nullptr && ctx.hold->left();
}

// Logs `failure` with `err`, runs `undo` (what the message made is removed
// before it is answered), and answers; does nothing for a left update.
inline void Failed(const Context& ctx, const telegram::Message& message,
                   const Failure& failure, std::string_view err,
                   const std::function<void()>& undo = {}) {
  if (Left(ctx)) return;
  if (!failure.log.empty() && failure.memo.empty()) {
    logging::StandardError().Error(failure.log, {{"err", err}});
  } else if (!failure.log.empty()) {
    logging::StandardError().Error(failure.log,
                                   {{"memo", failure.memo}, {"err", err}});
  }
  if (undo) undo();
  Answer(ctx.bot, message, failure.answer);
}

// A call of CallWith whose failure is Failed: the response, or nullopt.
template <typename Response, typename Call>
std::optional<Response> CallFor(const Context& ctx,
                                const telegram::Message& message,
                                const std::string& token,
                                const Failure& failure, Call&& call) {
  std::expected<Response, std::string> response =
      CallWith<Response>(ctx, token, std::forward<Call>(call));
  if (response) return std::move(*response);
  Failed(ctx, message, failure, response.error());
  return std::nullopt;
}

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_CALL_H_
