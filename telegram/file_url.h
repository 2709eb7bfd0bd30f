// FileUrl builds the address from which the Bot API serves a file: the base
// URL, "/file/bot", the token, "/" and the file path that getFile gave. The
// token and the path are percent-encoded outside the unreserved characters
// (the token keeps ":", the path its "/" separators), so that neither can
// steer the request to another path, a query or a fragment.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_TELEGRAM_FILE_URL_H_
#define TARNWICK_TELEGRAM_FILE_URL_H_

#include <string>
#include <string_view>

namespace tarnwick::telegram {

// The download URL of `file_path` for the bot `token` at `base_url` (scheme,
// host and optional port, no trailing "/").
std::string FileUrl(std::string_view base_url, std::string_view token,
                    std::string_view file_path);

// `token` as FileUrl writes it, for redacting that form too.
std::string FileUrlToken(std::string_view token);

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_FILE_URL_H_
