#include "telegram/log_line.h"

#include "logging/logger.h"
#include "telegram/redact.h"
#include "text/abbreviate.h"
#include "text/quote.h"

namespace tarnwick::telegram {
namespace {

constexpr size_t kHead = 300;
constexpr size_t kTail = 100;

}  // namespace

std::string LogText(std::string_view text, std::string_view token) {
  // Redacted again after each step that writes new characters: an escape
  // ("\n" for a line break) or the cut's mark could complete a token with
  // the characters next to it.
  std::string safe =
      RedactToken(text::Escape(RedactToken(std::string(text), token)), token);
  return RedactToken(text::Abbreviate(safe, kHead, kTail), token);
}

void LogError(std::string_view text, std::string_view token) {
  logging::StandardError().Plain("[TGBOT] [ERROR] " + LogText(text, token));
}

}  // namespace tarnwick::telegram
