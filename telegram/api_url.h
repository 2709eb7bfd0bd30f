// The base URL of the Bot API: Telegram's own, or a Bot API server of the
// self-hoster's, given in TELEGRAM_API_URL.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_TELEGRAM_API_URL_H_
#define TARNWICK_TELEGRAM_API_URL_H_

#include <string>
#include <string_view>

#include "error/error.h"

namespace tarnwick::telegram {

// Telegram's own Bot API.
inline constexpr char kTelegramApiUrl[] = "https://api.telegram.org";

// `url`, less white space around it, as the base of every Bot API call:
// "scheme://host[:port]", without a trailing "/". It must be http:// or
// https:// with a host, an optional port and no path (a single "/" is dropped),
// query, fragment or user-info. The error text says which of these is wrong and
// never quotes `url`, which a careless hand may have given the bot token.
Result<std::string> CheckApiUrl(std::string_view url);

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_API_URL_H_
