/*
 * Redacts a string directly, and an error by building a new chain, recursing until an error has no
 * cause.
 */
#include "telegram/redact.h"

namespace tarnwick::telegram {

std::string RedactToken(std::string text, std::string_view token) {
  text::Redactor redactor;
  redactor.Add(token, "<token>");
  return redactor.Redact(text);
}

Error RedactToken(const Error& error, std::string_view token) {
  text::Redactor redactor;
  redactor.Add(token, "<token>");
  return Redact(error, redactor);
}

Error Redact(const Error& error, const text::Redactor& secrets) {
  std::string text = secrets.Redact(error.text());
  if (error.cause() == nullptr) return Error(std::move(text));
  // The text already includes the causes' texts; Error::Wrap here would append them twice.
  return Error(std::move(text), Redact(*error.cause(), secrets));
}

}  // namespace tarnwick::telegram
