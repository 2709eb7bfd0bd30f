// Edit keeps memos in step with the messages that made them: each memo or
// comment made of a message is recorded (see record.h), and an edit of a
// recorded message from its sender, still bound, that changes the content
// updates the memo's content with UpdateMemo and is answered "Memo updated:
// <name>", or logged and answered "Failed to update memo" when the call
// fails; for a comment, "Comment updated: <name>" and "Failed to update
// comment". Any other edit (of a message not recorded or that made neither,
// by someone else, from an unbound sender, leaving the content as it was,
// or turning the text into a start command, whose access token must never
// become note content) makes no call and is not answered.
//
// Runs on the update worker.

#ifndef TARNWICK_HANDLERS_EDIT_H_
#define TARNWICK_HANDLERS_EDIT_H_

#include "handlers/context.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// Handles `edited`, the new version of an earlier message, whose content is
// its text, or its caption when it has no text; answers at most once.
void HandleEdit(const Context& ctx, const telegram::Message& edited);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_EDIT_H_
