// Start handles "/start <token>": it asks the note server whether the token
// is valid and, if it is, binds the sender to it and greets them by their
// note-server nickname. Any failure is answered "Invalid access token" and
// leaves a binding the sender had before in force.
//
// Runs on the update worker; the bindings are thread-safe.

#ifndef TARNWICK_HANDLERS_START_H_
#define TARNWICK_HANDLERS_START_H_

#include <stop_token>
#include <string_view>

#include "apiclient/auth_service_client.h"
#include "handlers/outage.h"
#include "state/bindings.h"
#include "telegram/bot.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// The bytes a start command begins with; the token is everything after.
inline constexpr std::string_view kStartPrefix = "/start ";

// Binds the sender of `message`, whose text begins with kStartPrefix and
// which has a sender, to the token after the prefix if `auth` accepts it,
// and sends the one reply. The call is cancelled if `stop` is requested.
// With `hold` (OUTBOX), a server that cannot be reached is waited for, not
// taken for a refusal; a call the hold leaves gets no reply.
void HandleStart(const apiclient::AuthServiceClient& auth,
                 state::Bindings& bindings, std::stop_token stop,
                 telegram::Bot& bot, const telegram::Message& message,
                 Hold* hold = nullptr);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_START_H_
