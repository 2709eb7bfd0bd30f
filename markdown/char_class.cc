#include "markdown/char_class.h"

#include "text/utf8.h"

namespace tarnwick::markdown {
namespace {

// CommonMark's white space: ASCII blanks and Unicode's space separators.
bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\f':
    case '\r':
    case ' ':
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// Beyond ASCII, the punctuation blocks that hold nothing else; other
// punctuation is rare enough that kUnknown serves it.
bool IsKnownPunct(char32_t r) {
  switch (r) {
    case 0xA1:
    case 0xA7:
    case 0xAB:
    case 0xB6:
    case 0xB7:
    case 0xBB:
    case 0xBF:
      return true;
  }
  return (r >= 0x2010 && r <= 0x2027) || (r >= 0x2030 && r <= 0x2043) ||
         (r >= 0x3001 && r <= 0x3003) || (r >= 0x3008 && r <= 0x3011) ||
         (r >= 0x3014 && r <= 0x301F);
}

// Beyond ASCII, ranges without punctuation: Latin, Greek and Cyrillic
// letters, kana, CJK ideographs, Hangul, emoji and their modifiers.
bool IsKnownWord(char32_t r) {
  return (r >= 0xC0 && r <= 0x24F) ||
         (r >= 0x386 && r <= 0x3FF && r != 0x387) ||
         (r >= 0x400 && r <= 0x52F) || (r >= 0x3041 && r <= 0x309F) ||
         (r >= 0x30A1 && r <= 0x30FA) || (r >= 0x4E00 && r <= 0x9FFF) ||
         (r >= 0xAC00 && r <= 0xD7A3) || (r >= 0x2600 && r <= 0x2767) ||
         (r >= 0x2776 && r <= 0x27BF) || (r >= 0xFE00 && r <= 0xFE0F) ||
         r == 0x200D || (r >= 0x1F000 && r <= 0x1FAFF);
}

CharClass Classify(char32_t r) {
  if (r < 0x80) {
    if (IsSpace(r)) return CharClass::kSpace;
    if (IsAsciiPunct(static_cast<char>(r))) return CharClass::kPunct;
    return CharClass::kWord;
  }
  if (IsSpace(r)) return CharClass::kSpace;
  if (IsKnownPunct(r)) return CharClass::kPunct;
  if (IsKnownWord(r)) return CharClass::kWord;
  return CharClass::kUnknown;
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
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  return ClassOfFirst(s.substr(start));
}

}  // namespace tarnwick::markdown
