// The Bot API's URLs, which carry the bot token in their path: a method is
// called at "<base>/bot<token>/<method>" and a file is downloaded from
// "<base>/file/bot<token>/<file path>". Every URL that holds the token is
// made here, from EncodeToken. The token is percent-encoded on the way, so that
// whatever bytes it holds it stays one path segment and reaches Telegram
// exactly as configured: "#" would otherwise cut the rest off into a fragment,
// "?" into a query, "/../" would climb out of the segment, and "%" would start
// an escape that was never meant.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_TELEGRAM_BOT_URL_H_
#define TARNWICK_TELEGRAM_BOT_URL_H_

#include <string>
#include <string_view>

#include "error/error.h"

namespace tarnwick::telegram {

// `token` with every byte other than an unreserved character (letters,
// digits, "-", ".", "_", "~") or ":" written as "%XX" (upper-case hex). A
// usual token ("123456:ABC-def_GHI") comes out unchanged.
std::string EncodeToken(std::string_view token);

// "<base_url>/bot<encoded token>/<method>", `base_url` and `method` as
// they are: the URL of a Bot API method.
std::string MethodUrl(std::string_view base_url, std::string_view token,
                      std::string_view method);

// "<base_url>/file/bot<encoded token>/<encoded file_path>": the download URL
// of a file that getFile named. The path is encoded as the token is, but
// keeps its "/" separators, so it cannot reach into a query or a fragment.
// Fails with "unsafe file path, %s" for a path that could lead anywhere but
// below "/file/bot<token>/", or is too long to be a file's: an empty,
// absolute or over 4096-byte path; an empty, "." or ".." segment, also one
// spelt in percent-escapes, or an escaped separator (harmless as sent, since
// "%" is encoded too, but a server that decodes twice would follow them); a
// backslash or a control character.
Result<std::string> FileUrl(std::string_view base_url, std::string_view token,
                            std::string_view file_path);

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_BOT_URL_H_
