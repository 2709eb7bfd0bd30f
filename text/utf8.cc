/*
 * IsBlank steps through the text by the width DecodeRune sets and stops at the first value
 * IsWhiteSpace rejects, kInvalidRune among them.
 */
#include "text/utf8.h"

namespace tarnwick::text {

char32_t DecodeRune(std::string_view s, size_t& width) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  width = 1;
  if (b0 < 0x80) return b0;
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalidRune;
  }
  if (s.size() < n) return kInvalidRune;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return kInvalidRune;
    r = (r << 6) | (b & 0x3F);
  }
  // Well-formed lead and continuation bytes can still spell no character: E0 80 80 gives 0, below
  // min 0x800, and ED A0 80 gives the surrogate 0xD800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF))
    return kInvalidRune;
  width = n;
  return r;
}

bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

bool IsBlank(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t width;
    if (!IsWhiteSpace(DecodeRune(s.substr(i), width))) return false;
    i += width;
  }
  return true;
}

}  // namespace tarnwick::text
