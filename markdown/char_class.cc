/*
 * Sorts the character at either end of a string into the classes that emphasis rules need. Both
 * entry points handle the empty string themselves, and ClassOfLast only finds where the last
 * character starts before handing over to ClassOfFirst.
 */
#include "markdown/char_class.h"

#include <utf8proc.h>

#include "text/utf8.h"

namespace tarnwick::markdown {
namespace {

CharClass Classify(char32_t r) {
  // ASCII must be settled before the category lookup: Unicode files '$' and '+' under symbols,
  // which would give kUnknown, and tab under controls, which would give kWord.
  if (r < 0x80) {
    const char c = static_cast<char>(r);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      return CharClass::kSpace;
    }
    return IsAsciiPunct(c) ? CharClass::kPunct : CharClass::kWord;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_ZS:
      return CharClass::kSpace;
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return CharClass::kPunct;
    // Symbols (emoji, currency, arrows...) are punctuation to CommonMark
    // since 0.31 and letters to the readers before it.
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return CharClass::kUnknown;
    default:
      return CharClass::kWord;
  }
}

}  // namespace

CharClass ClassOfFirst(std::string_view s) {
  if (s.empty()) return CharClass::kSpace;
  size_t width;
  const char32_t r = text::DecodeRune(s, width);
  return r == text::kInvalidRune ? CharClass::kUnknown : Classify(r);
}

CharClass ClassOfLast(std::string_view s) {
  if (s.empty()) return CharClass::kSpace;
  size_t start = s.size() - 1;
  // Steps back over at most three continuation bytes, as a UTF-8 character has at most four. For
  // "a€" (61 E2 82 AC) start goes from 3 to 1, the lead byte.
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  return ClassOfFirst(s.substr(start));
}

}  // namespace tarnwick::markdown
