/*
 * Copies the text in one pass, tracking whether it is inside a string, since only there are
 * escapes and bytes checked. Each step consumes a whole escape or UTF-8 sequence, so the next one
 * starts on a boundary.
 */
#include "text/json_unicode.h"

#include <algorithm>
#include <optional>

#include "text/utf8.h"

namespace tarnwick::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::string_view kEscapedReplacement = "\\ufffd";

// The code unit of the escape "\uXXXX" at the start of `s`, if it is one.
std::optional<char16_t> EscapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return std::nullopt;
  char16_t unit = 0;
  for (char c : s.substr(2, 4)) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    // Four hex digits fill the 16 bits exactly: "d83d" gives 0xD, 0xD8, 0xD83, then 0xD83D.
    unit = static_cast<char16_t>(unit << 4 | digit);
  }
  return unit;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string ReplaceInvalidUnicodeInJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (!in_string) {
      in_string = c == '"';
      out += c;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      ++i;
    } else if (c == '\\') {
      const std::string_view rest = json.substr(i);
      const std::optional<char16_t> unit = EscapedUnit(rest);
      // Taking both bytes keeps an escaped quote from ending the string, and the second backslash
      // of a pair from starting an escape.
      if (!unit) {
        // Any other escape is two bytes; a bad one stays for the parser.
        out += rest.substr(0, 2);
        i += std::min<size_t>(2, rest.size());
      } else if (IsHighSurrogate(*unit)) {
        const std::optional<char16_t> next = EscapedUnit(rest.substr(6));
        if (next && IsLowSurrogate(*next)) {
          out += rest.substr(0, 12);
          i += 12;
        } else {
          out += kEscapedReplacement;
          i += 6;
        }
      } else if (IsLowSurrogate(*unit)) {
        out += kEscapedReplacement;
        i += 6;
      } else {
        out += rest.substr(0, 6);
        i += 6;
      }
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
      ++i;
    } else {
      size_t width = 0;
      if (DecodeRune(json.substr(i), width) == kInvalidRune) {
        out += kReplacement;
      } else {
        out += json.substr(i, width);
      }
      i += width;
    }
  }
  return out;
}

}  // namespace tarnwick::text
