#include "telegram/redact.h"

namespace tarnwick::telegram {
namespace {

constexpr std::string_view kMarker = "<token>";

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string RedactToken(std::string text, std::string_view token) {
  if (token.empty()) return text;
  if (kMarker.find(token) == std::string_view::npos) {
    ReplaceAll(text, token, kMarker);
  }
  // A marker next to the rest of the text can spell the token again;
  // removing occurrences until none is left always ends, as each removal
  // shortens the text.
  for (size_t at = text.find(token); at != std::string::npos;
       at = text.find(token)) {
    text.erase(at, token.size());
  }
  return text;
}

Error RedactToken(const Error& error, std::string_view token) {
  std::string text = RedactToken(error.text(), token);
  if (error.cause() == nullptr) return Error(std::move(text));
  return Error(std::move(text), RedactToken(*error.cause(), token));
}

}  // namespace tarnwick::telegram
