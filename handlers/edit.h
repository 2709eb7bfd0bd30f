// Edit keeps memos in step with the messages that made them: each memo made
// of a message is recorded (chat and message ID to the memo, its sender and
// a digest of its content), and an edit of a recorded message from its
// sender, still bound, that changes the content updates the memo's content
// with UpdateMemo and is answered "Memo updated: <name>", or logged and
// answered "Failed to update memo" when the call fails. Any other edit (of
// a message not recorded, by someone else, from an unbound sender, leaving
// the content as it was, or turning the text into a start command, whose
// access token must never become note content) makes no call and is not
// answered.
//
// Runs on the update worker.

#ifndef TARNWICK_HANDLERS_EDIT_H_
#define TARNWICK_HANDLERS_EDIT_H_

#include <string>
#include <string_view>

#include "handlers/context.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// Records, with EDITS, that `message`, which has a sender, made the memo
// named `memo` holding `content`. A record that cannot be written to the
// state file is logged and still kept in memory.
void RecordMemo(const Context& ctx, const telegram::Message& message,
                const std::string& memo, std::string_view content);

// Handles `edited`, the new version of an earlier message, whose content is
// its text, or its caption when it has no text; answers at most once.
void HandleEdit(const Context& ctx, const telegram::Message& edited);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_EDIT_H_
