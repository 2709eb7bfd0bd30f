// Text handles a text from a bound sender: it becomes a new memo, created
// with the sender's token, and is answered "Memo created with <name>", or
// logged and answered "Failed to create memo" when the call fails.
//
// Runs on the update worker; the client is thread-safe.

#ifndef TARNWICK_HANDLERS_TEXT_H_
#define TARNWICK_HANDLERS_TEXT_H_

#include <optional>
#include <stop_token>
#include <string>

#include "apiclient/memo_service_client.h"
#include "telegram/bot.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// Creates a memo of `content`, made of the text of `message` (not empty),
// with `token`, and sends the one reply; the memo's name if it was created.
// The call is cancelled if `stop` is requested.
std::optional<std::string> HandleText(const apiclient::MemoServiceClient& memos,
                                      const std::string& token,
                                      std::stop_token stop, telegram::Bot& bot,
                                      const telegram::Message& message,
                                      const std::string& content);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_TEXT_H_
