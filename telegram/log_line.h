// The Telegram client's plain log lines, "[TGBOT] [ERROR] " and an error
// text. Such a text may quote what a server or a proxy answered (an error
// page, a body that is no JSON), so it is made safe for the log first: one
// event stays one line whatever the answer holds, a huge answer cannot flood
// the log, and the bot token never shows.
//
// Thread-safe, as the process log is.

#ifndef TARNWICK_TELEGRAM_LOG_LINE_H_
#define TARNWICK_TELEGRAM_LOG_LINE_H_

#include <string>
#include <string_view>

namespace tarnwick::telegram {

// `text` as a log line shows it: the token redacted in both its forms, line
// breaks, other control characters and invalid UTF-8 escaped as
// text::Escape does, and then, if longer than 400 bytes, cut to its first
// 300 and last 100 bytes around a mark that says how many were left out.
// Redaction comes before the cut, so that no cut can leave part of a token.
std::string LogText(std::string_view text, std::string_view token);

// Writes "[TGBOT] [ERROR] " and LogText(text, token) to the process log.
void LogError(std::string_view text, std::string_view token);

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_LOG_LINE_H_
