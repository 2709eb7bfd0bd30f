// Text handles a text from a bound sender: it becomes a new memo, created
// with the sender's token, and is answered "Memo created with <name>", or
// logged and answered "Failed to create memo" when the call fails.
//
// Runs on the update worker; the client is thread-safe.

#ifndef TARNWICK_HANDLERS_TEXT_H_
#define TARNWICK_HANDLERS_TEXT_H_

#include <functional>
#include <stop_token>
#include <string>

#include "apiclient/memo_service_client.h"
#include "handlers/outage.h"
#include "telegram/bot.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// Creates a memo of `content`, made of the text of `message` (not empty),
// with `token`, calls `made` with the memo's name once it is created, and
// then sends the one reply, so that what `made` records is in place before
// the sender sees the reply. The call is cancelled if `stop` is requested.
// With `hold` (OUTBOX), the call waits while the server cannot be reached;
// a call the hold leaves gets no reply.
void HandleText(const apiclient::MemoServiceClient& memos,
                const std::string& token, std::stop_token stop,
                telegram::Bot& bot, const telegram::Message& message,
                const std::string& content,
                const std::function<void(const std::string&)>& made,
                Hold* hold = nullptr);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_TEXT_H_
