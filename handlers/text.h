// Text handles a text from a bound sender: it becomes a new memo, created
// with the sender's token, and is answered "Memo created with <name>", or
// logged and answered "Failed to create memo" when the call fails.
//
// Runs on the update worker.

#ifndef TARNWICK_HANDLERS_TEXT_H_
#define TARNWICK_HANDLERS_TEXT_H_

#include "handlers/context.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// Creates a memo of the text of `message` (not empty), records it (EDITS,
// COMMENTS) before the answer, so that an edit or a reply the sender makes
// on seeing the answer finds the record, and answers.
void HandleText(const Context& ctx, const telegram::Message& message);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_TEXT_H_
