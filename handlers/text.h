// Text handles a text from a bound sender: it becomes a new memo, created
// with the sender's token, and is answered "Memo created with <name>", or
// logged and answered "Failed to create memo" when the call fails.
//
// Runs on the update worker; the client is thread-safe.

#ifndef TARNWICK_HANDLERS_TEXT_H_
#define TARNWICK_HANDLERS_TEXT_H_

#include <string>

#include "apiclient/memo_service_client.h"
#include "telegram/bot.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// Creates a memo of the text of `message` (not empty) with `token`, and
// sends the one reply.
void HandleText(const apiclient::MemoServiceClient& memos,
                const std::string& token, telegram::Bot& bot,
                const telegram::Message& message);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_TEXT_H_
