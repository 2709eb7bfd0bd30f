// The service manager's readiness protocol: a state such as "READY=1" or
// "STOPPING=1" sent as one datagram to the unix socket that $NOTIFY_SOCKET
// names (a path, or an abstract socket when it begins with "@"). Without
// $NOTIFY_SOCKET nothing is sent; a manager that does not listen is no
// error of the bot's, so failures are ignored by Notify.
//
// Thread-safe, provided nobody changes the environment meanwhile.

#ifndef TARNWICK_NOTIFY_NOTIFY_H_
#define TARNWICK_NOTIFY_NOTIFY_H_

#include <string_view>

#include "error/error.h"

namespace tarnwick::notify {

// Sends `state` to the socket named by `socket_name` ("/path" or
// "@abstract"). Fails for a name that is neither, or too long, or when the
// datagram cannot be sent.
Result<void> SendTo(std::string_view socket_name, std::string_view state);

// Sends `state` to $NOTIFY_SOCKET when it is set; ignores any failure.
void Notify(std::string_view state);

}  // namespace tarnwick::notify

#endif  // TARNWICK_NOTIFY_NOTIFY_H_
