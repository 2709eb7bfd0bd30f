// Comment handles a reply that joins a thread (COMMENTS): a text from a bound
// sender that replies to a message of theirs that made a memo or a comment,
// to the bot's answer to one, or to an album item of theirs. The text
// becomes a comment (CreateMemoComment, content as a memo's) on the memo
// the thread hangs on, answered "Comment added to <name>" with the
// comment's own name, or logged "failed to add comment" (with the memo) and
// answered "Failed to add comment". A memo the note server no longer has
// (NOT_FOUND) makes the reply a memo of its own, answered as a memo is,
// and its thread's record is forgotten.
//
// Runs on the update worker.

#ifndef TARNWICK_HANDLERS_COMMENT_H_
#define TARNWICK_HANDLERS_COMMENT_H_

#include <expected>
#include <string>
#include <string_view>

#include "api/v1/memo_service.pb.h"
#include "handlers/context.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// A note made for a message: a memo, or a comment on the thread's memo.
struct Note {
  velnor::api::v1::Memo memo;
  bool comment = false;
};

// Why a note was not made: the step that failed ("add comment" or "create
// memo") and the error's text.
struct NoteFailure {
  std::string_view step;
  std::string err;
};

// Creates a note holding `content` with the sender's token: a comment on
// the memo of `ctx.thread` if it is set and the server still has that memo,
// else (forgetting the thread's record) a memo.
std::expected<Note, NoteFailure> CreateNote(const Context& ctx,
                                            const std::string& content);

// Makes a note of the text of `message`, which joins `ctx.thread`,
// records it before the answer (as a memo is), and answers.
void HandleComment(const Context& ctx, const telegram::Message& message);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_COMMENT_H_
