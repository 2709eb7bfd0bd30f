#include "text/quote.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "text/utf8.h"

namespace tarnwick::text {
namespace {

// Code points that the C library counts as printable but that are white
// space other than the ASCII blank, invisible format characters, or private
// use: none of them can be told apart when shown.
bool IsHiddenCodePoint(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr Range kHidden[] = {
      {0x00A0, 0x00A0},    {0x00AD, 0x00AD},   {0x0600, 0x0605},
      {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},    {0x205F, 0x2064},   {0x2066, 0x206F},
      {0x3000, 0x3000},    {0xD800, 0xF8FF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x1BCA0, 0x1BCA3},
      {0x1D173, 0x1D17A},  {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  for (const Range& range : kHidden) {
    if (r >= range.lo && r <= range.hi) return true;
  }
  return false;
}

bool IsPrintable(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || IsHiddenCodePoint(r)) return false;
  // The C.UTF-8 locale carries the Unicode character classes; a locale
  // object of our own leaves the process-wide locale alone.
  static const locale_t kUtf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (kUtf8 == nullptr) return true;
  return iswprint_l(static_cast<wint_t>(r), kUtf8) != 0;
}

void AppendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(v >> shift) & 0xF];
  }
}

// Appends `s` to `out` with the escapes of Quote; a double quote is
// escaped only when `escape_quote` is set.
void AppendEscaped(std::string& out, std::string_view s, bool escape_quote) {
  size_t i = 0;
  while (i < s.size()) {
    size_t width;
    const char32_t r = DecodeRune(s.substr(i), width);
    const std::string_view bytes = s.substr(i, width);
    i += width;
    if (r == kInvalidRune) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(bytes[0]), 2);
      continue;
    }
    if ((r == '"' && escape_quote) || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintable(r)) {
      out += bytes;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      AppendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      AppendHex(out, r, 4);
    } else {
      out += "\\U";
      AppendHex(out, r, 8);
    }
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  AppendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendEscaped(out, s, false);
  return out;
}

bool IsBareValue(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  while (i < s.size()) {
    size_t width;
    const char32_t r = DecodeRune(s.substr(i), width);
    i += width;
    if (r == kInvalidRune || r == ' ' || r == '=' || r == '"' ||
        !IsPrintable(r)) {
      return false;
    }
  }
  return true;
}

}  // namespace tarnwick::text
