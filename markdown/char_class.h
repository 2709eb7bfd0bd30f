// How CommonMark's emphasis rules see a character: white space, punctuation,
// or neither. Whether `*`, `_` or `~` can open or close emphasis depends on
// the characters on either side of it, so both the escaping of plain text
// and the placing of markers ask this.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_MARKDOWN_CHAR_CLASS_H_
#define TARNWICK_MARKDOWN_CHAR_CLASS_H_

#include <string_view>

namespace tarnwick::markdown {

enum class CharClass {
  kSpace,    // Unicode white space (Zs, tab, line breaks); a line's edge.
  kPunct,    // ASCII punctuation and Unicode's (P*).
  kWord,     // Neither: a letter, a digit, a mark...
  kUnknown,  // Readers differ (a symbol), or not a character.
};

// The class of the first and of the last character of `s`; kSpace when `s`
// is empty (the edge of a line).
CharClass ClassOfFirst(std::string_view s);
CharClass ClassOfLast(std::string_view s);

// True for the ASCII punctuation characters, which a backslash escapes.
inline bool IsAsciiPunct(char c) {
  return (c >= '!' && c <= '/') || (c >= ':' && c <= '@') ||
         (c >= '[' && c <= '`') || (c >= '{' && c <= '~');
}

}  // namespace tarnwick::markdown

#endif  // TARNWICK_MARKDOWN_CHAR_CLASS_H_
