#include "telegram/redact.h"

#include "text/redact.h"

namespace tarnwick::telegram {

std::string RedactToken(std::string text, std::string_view token) {
  text::Redactor redactor;
  redactor.Add(token, "<token>");
  return redactor.Redact(text);
}

Error RedactToken(const Error& error, std::string_view token) {
  std::string text = RedactToken(error.text(), token);
  if (error.cause() == nullptr) return Error(std::move(text));
  return Error(std::move(text), RedactToken(*error.cause(), token));
}

}  // namespace tarnwick::telegram
