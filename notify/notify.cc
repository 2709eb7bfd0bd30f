/*
 * Sends a state to the service manager as one unix datagram. Notify takes the socket name from the
 * environment and drops the result, while SendTo checks the name, builds the address, and opens
 * and closes a socket for that single message.
 */
#include "notify/notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error/system_message.h"

namespace tarnwick::notify {

Result<void> SendTo(std::string_view socket_name, std::string_view state) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_name.size() < 2 ||
      (socket_name[0] != '/' && socket_name[0] != '@')) {
    return Fail("notify socket is neither a path nor an abstract name");
  }
  // A path needs its terminating NUL inside sun_path; an abstract name has
  // none and is as long as it is.
  const bool abstract = socket_name[0] == '@';
  if (socket_name.size() + (abstract ? 0 : 1) > sizeof(address.sun_path)) {
    return Fail("notify socket name is too long");
  }
  std::memcpy(address.sun_path, socket_name.data(), socket_name.size());
  // On Linux a leading NUL marks an abstract name.
  if (abstract) address.sun_path[0] = '\0';
  // Each counted byte is part of an abstract name, so the length must be exact: "@ab" takes 3
  // bytes of sun_path, "/ab" takes 4 with its NUL.
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) +
                             socket_name.size() + (abstract ? 0 : 1));

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail("notify socket: " + SystemMessage(errno));
  }
  const ssize_t sent =
      sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&address), length);
  // Saved first because close may overwrite errno.
  const int send_errno = errno;
  close(fd);
  if (sent < 0) {
    return Fail("notify send: " + SystemMessage(send_errno));
  }
  if (static_cast<size_t>(sent) != state.size()) {
    return Fail("notify send: datagram cut short");
  }
  return {};
}

void Notify(std::string_view state) {
  const char* socket_name = std::getenv("NOTIFY_SOCKET");
  if (socket_name == nullptr || *socket_name == '\0') return;
  (void)SendTo(socket_name, state);
}

}  // namespace tarnwick::notify
