// SystemMessage is the operating system's text for an errno value, written
// as error texts quote it: lower-case, as in "no such file or directory".
//
// Pure function; safe from any thread.

#ifndef TARNWICK_ERROR_SYSTEM_MESSAGE_H_
#define TARNWICK_ERROR_SYSTEM_MESSAGE_H_

#include <cctype>
#include <string>
#include <system_error>

namespace tarnwick {

// The message for `err`, its first letter in lower case.
inline std::string SystemMessage(int err) {
  std::string message = std::system_category().message(err);
  if (!message.empty()) {
    message[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  return message;
}

}  // namespace tarnwick

#endif  // TARNWICK_ERROR_SYSTEM_MESSAGE_H_
