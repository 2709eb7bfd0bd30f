// Call is the skeleton of every note-server call a handler makes for a
// message: with a token, the context's stop and hold; a failure is logged
// and answered; a call the hold leaves to the next run is neither.
//
// Used by the update worker alone.

#ifndef TARNWICK_HANDLERS_CALL_H_
#define TARNWICK_HANDLERS_CALL_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "apiclient/call_context.h"
#include "handlers/answer.h"
#include "handlers/context.h"
#include "logging/logger.h"

namespace tarnwick::handlers {

// What a failed call logs (with its error as `err`; nothing if empty) and
// answers.
struct Failure {
  std::string_view log;
  std::string_view answer;
};

// Makes `call` (grpc::ClientContext& -> CallResult<Response>) with `token`;
// the response, or nullopt once the failure is logged and answered, or the
// update left unanswered for the next run.
template <typename Response, typename Call>
std::optional<Response> CallFor(const Context& ctx,
                                const telegram::Message& message,
                                const std::string& token,
                                const Failure& failure, Call&& call) {
  std::expected<Response, std::string> response =
      apiclient::CallWithToken<Response>(token, ctx.stop,
                                         std::forward<Call>(call), ctx.hold);
  if (response) return std::move(*response);
  if (ctx.hold != nullptr && ctx.hold->left()) return std::nullopt;
  if (!failure.log.empty()) {
    logging::StandardError().Error(failure.log, {{"err", response.error()}});
  }
  Answer(ctx.bot, message, failure.answer);
  return std::nullopt;
}

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_CALL_H_
