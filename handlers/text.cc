/*
 * Turns one text message into a memo with a single CreateMemo call, then records it and answers,
 * ending early when no memo comes back.
 */
#include "handlers/text.h"

#include <string>

#include "handlers/call.h"
#include "handlers/content.h"
#include "handlers/record.h"

namespace tarnwick::handlers {

// Needs both ctx.token and message.from set, as they are dereferenced here and in the record
// functions.
void HandleText(const Context& ctx, const telegram::Message& message) {
  velnor::api::v1::CreateMemoRequest request;
  request.set_content(TextContent(message, ctx.markdown));
  const std::optional<velnor::api::v1::Memo> memo =
      CallFor<velnor::api::v1::Memo>(
          ctx, message, *ctx.token,
          {.log = "failed to create memo", .answer = "Failed to create memo"},
          [&](grpc::ClientContext& c) {
            return ctx.memos.CreateMemo(c, request);
          });
  if (!memo) return;
  // The digest is taken from the content as sent, not from the memo returned.
  RecordNote(ctx, message, memo->name(), request.content());
  AnswerInThread(ctx, message, "Memo created with " + memo->name(),
                 memo->name());
}

}  // namespace tarnwick::handlers
