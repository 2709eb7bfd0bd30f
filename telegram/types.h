// The Bot API objects this client reads: the user, chat, message and update
// records, with the fields the bot uses. Other fields of Telegram's answers
// are ignored.
//
// Plain values; a const object may be read from any thread.

#ifndef TARNWICK_TELEGRAM_TYPES_H_
#define TARNWICK_TELEGRAM_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::telegram {

struct User {
  int64_t id = 0;
  bool is_bot = false;
  std::string first_name;
  std::string last_name;
  std::string username;
};

struct Chat {
  int64_t id = 0;
  std::string type;
};

struct Message {
  int64_t message_id = 0;
  std::optional<User> from;
  Chat chat;
  std::string text;  // Empty for messages without text (a photo, a sticker).
};

// One incoming update. Kinds other than a new message leave `message` empty.
struct Update {
  int64_t update_id = 0;
  std::optional<Message> message;
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_TYPES_H_
