#include "telegram/redact.h"

#include <vector>

#include "telegram/bot_url.h"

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
  const std::string encoded = EncodeToken(token);
  // The URL form first: it is the longer, and may hold the raw token's
  // bytes (a "%" in the token stays in "%25").
  std::vector<std::string_view> forms;
  if (encoded != token) forms.push_back(encoded);
  forms.push_back(token);
  for (const std::string_view form : forms) {
    if (kMarker.find(form) == std::string_view::npos) {
      ReplaceAll(text, form, kMarker);
    }
  }
  // A marker next to the rest of the text can spell a form again; removing
  // occurrences until none is left always ends, as each removal shortens
  // the text.
  for (bool removed = true; removed;) {
    removed = false;
    for (const std::string_view form : forms) {
      if (const size_t at = text.find(form); at != std::string::npos) {
        text.erase(at, form.size());
        removed = true;
      }
    }
  }
  return text;
}

Error RedactToken(const Error& error, std::string_view token) {
  std::string text = RedactToken(error.text(), token);
  if (error.cause() == nullptr) return Error(std::move(text));
  return Error(std::move(text), RedactToken(*error.cause(), token));
}

}  // namespace tarnwick::telegram
