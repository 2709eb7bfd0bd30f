/*
 * Redacts and shapes text for the log, or hands text and token to the process logger to write.
 */
#include "telegram/log_line.h"

#include "logging/logger.h"
#include "logging/show_text.h"

namespace tarnwick::telegram {

std::string LogText(std::string_view text, std::string_view token) {
  // A copy, so the token added below stays out of the log's own set.
  text::Redactor secrets = *logging::StandardError().Secrets();
  secrets.Add(token, "<token>");
  return logging::ShowText(text, secrets, logging::Shape::kPlain);
}

void LogError(std::string_view text, std::string_view token) {
  logging::StandardError().Plain("[TGBOT] [ERROR] ", text, token);
}

}  // namespace tarnwick::telegram
