// Answer sends the one message with which the bot answers a message it
// handled: a sendMessage to the message's chat, the last step of handling.
// An answer that Telegram refuses or that cannot be delivered is logged as
// "failed to send reply" (ERROR, with the chat and the error) and dropped.
//
// Runs on the update worker, the only thread that sends through the bot.

#ifndef TARNWICK_HANDLERS_ANSWER_H_
#define TARNWICK_HANDLERS_ANSWER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/logger.h"
#include "telegram/bot.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// Answers `message` with `text`, logging a failure: the answer's message
// ID, 0 if it was not sent or Telegram gave none.
inline int64_t Answer(telegram::Bot& bot, const telegram::Message& message,
                      std::string_view text) {
  Result<int64_t> sent = bot.SendMessage(message.chat.id, text);
  if (!sent) {
    logging::StandardError().Error("failed to send reply",
                                   {{"chat", std::to_string(message.chat.id)},
                                    {"err", sent.error().text()}});
    return 0;
  }
  return *sent;
}

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_ANSWER_H_
