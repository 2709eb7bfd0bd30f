// The Telegram client's plain log lines, "[TGBOT] [ERROR] " and an error
// text. Such a text may quote what a server or a proxy answered (an error
// page, a body that is no JSON), so it is shown as every quoted text of the
// log is (logging/show_text.h): one event stays one line whatever the
// answer holds, a huge answer cannot flood the log, and the bot token never
// shows, in any spelling.
//
// Thread-safe, as the process log is.

#ifndef TARNWICK_TELEGRAM_LOG_LINE_H_
#define TARNWICK_TELEGRAM_LOG_LINE_H_

#include <string>
#include <string_view>

namespace tarnwick::telegram {

// `text` as a log line shows it: logging::ShowText as the rest of a plain
// line, with `token` redacted as well as the secrets of the process log.
std::string LogText(std::string_view text, std::string_view token);

// Writes "[TGBOT] [ERROR] " and LogText(text, token) to the process log.
void LogError(std::string_view text, std::string_view token);

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_LOG_LINE_H_
