/*
 * Turns a reply's text into a note and answers with its name. CreateNote tries a comment first and
 * falls back to a memo only when the thread's memo is not found; HandleComment then logs and
 * answers the failure, or records the note and answers. Both need `ctx.token` set, and a set
 * thread needs `ctx.records`, which the dispatcher sees to.
 */
#include "handlers/comment.h"

#include <utility>

#include "apiclient/status_text.h"
#include "handlers/call.h"
#include "handlers/content.h"
#include "handlers/record.h"

namespace tarnwick::handlers {

namespace v1 = velnor::api::v1;

std::expected<Note, NoteFailure> CreateNote(const Context& ctx,
                                            const std::string& content) {
  if (ctx.thread) {
    v1::CreateMemoCommentRequest request;
    request.set_name(ctx.thread->root);
    request.mutable_comment()->set_content(content);
    std::expected<v1::Memo, std::string> comment =
        CallWith<v1::Memo>(ctx, *ctx.token, [&](grpc::ClientContext& c) {
          return ctx.memos.CreateMemoComment(c, request);
        });
    if (comment) return Note{.memo = std::move(*comment), .comment = true};
    // A left update must not fall through to CreateMemo, as the next run handles it again. Errors
    // other than NOT_FOUND do not show that the memo is gone, so they end here too.
    if (Left(ctx) ||
        !apiclient::HasCode(comment.error(), grpc::StatusCode::NOT_FOUND)) {
      return std::unexpected(NoteFailure{"add comment", comment.error()});
    }
    // The thread's memo is gone: the reply stands on its own.
    Logged(*ctx.records, ctx.records->memos.Forget(ctx.thread->replied));
  }
  v1::CreateMemoRequest request;
  request.set_content(content);
  std::expected<v1::Memo, std::string> memo = CallWith<v1::Memo>(
      ctx, *ctx.token,
      [&](grpc::ClientContext& c) { return ctx.memos.CreateMemo(c, request); });
  if (!memo) return std::unexpected(NoteFailure{"create memo", memo.error()});
  return Note{.memo = std::move(*memo)};
}

void HandleComment(const Context& ctx, const telegram::Message& message) {
  const std::string content = TextContent(message, ctx.markdown);
  std::expected<Note, NoteFailure> note = CreateNote(ctx, content);
  if (!note) {
    // Must match the step CreateNote sets, letter for letter. Only that step implies a thread, so
    // only then is `ctx.thread` dereferenced.
    const bool comment = note.error().step == "add comment";
    Failed(ctx, message,
           comment ? Failure{.log = "failed to add comment",
                             .answer = "Failed to add comment",
                             .memo = ctx.thread->root}
                   : Failure{.log = "failed to create memo",
                             .answer = "Failed to create memo"},
           note.error().err);
    return;
  }
  const std::string& name = note->memo.name();
  // `ctx.thread` is still set after the fallback to a memo, so the note itself has to say which it
  // became.
  if (!note->comment) {
    RecordNote(ctx, message, name, content);
    AnswerInThread(ctx, message, "Memo created with " + name, name);
    return;
  }
  RecordNote(ctx, message, name, content, ctx.thread->root);
  AnswerInThread(ctx, message, "Comment added to " + name, ctx.thread->root);
}

}  // namespace tarnwick::handlers
