#include "logging/show_text.h"

#include "text/abbreviate.h"
#include "text/quote.h"

namespace tarnwick::logging {
namespace {

constexpr size_t kHead = 300;
constexpr size_t kTail = 100;

}  // namespace

std::string ShowText(std::string_view text, const text::Redactor& secrets,
                     Shape shape) {
  // Cut before escaping, so that no cut splits an escape and the bound
  // holds for the text as it came.
  const std::string cut = text::Abbreviate(secrets.Redact(text), kHead, kTail);
  std::string shown;
  if (shape == Shape::kPlain) {
    shown = text::Escape(cut);
  } else if (text::IsBareValue(cut)) {
    shown = cut;
  } else {
    shown = text::Quote(cut);
  }
  return secrets.Redact(shown);
}

}  // namespace tarnwick::logging
