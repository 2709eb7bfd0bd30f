// Start handles "/start <token>": it asks the note server whether the token
// is valid and, if it is, binds the sender to it and greets them by their
// note-server nickname. Any failure is answered "Invalid access token" and
// leaves a binding the sender had before in force.
//
// Runs on the update worker.

#ifndef TARNWICK_HANDLERS_START_H_
#define TARNWICK_HANDLERS_START_H_

#include <string_view>

#include "handlers/context.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// The bytes a start command begins with; the token is everything after.
inline constexpr std::string_view kStartPrefix = "/start ";

// Whether `message` is a start command.
inline bool IsStart(const telegram::Message& message) {
  return message.text.starts_with(kStartPrefix);
}

// Binds the sender of `message`, a start command with a sender, to the
// token after the prefix if the server accepts it, and answers.
void HandleStart(const Context& ctx, const telegram::Message& message);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_START_H_
