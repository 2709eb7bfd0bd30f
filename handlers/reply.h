// Reply sends the one answer that a handled message gets: a sendMessage of
// `text` to the message's chat. It is the last step of handling; a reply
// that Telegram refuses or that cannot be delivered is dropped.
//
// Runs on the update worker, the only thread that sends through the bot.

#ifndef TARNWICK_HANDLERS_REPLY_H_
#define TARNWICK_HANDLERS_REPLY_H_

#include <string_view>

#include "telegram/bot.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// Answers `message` with `text`, ignoring the outcome.
inline void Reply(telegram::Bot& bot, const telegram::Message& message,
                  std::string_view text) {
  (void)bot.SendMessage(message.chat.id, text);
}

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_REPLY_H_
