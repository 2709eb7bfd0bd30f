// UTF-8 decoding and the Unicode white-space class, for code that must read
// text as characters rather than bytes.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_TEXT_UTF8_H_
#define TARNWICK_TEXT_UTF8_H_

#include <cstddef>
#include <string_view>

namespace tarnwick::text {

// What DecodeRune gives for a byte that starts no valid sequence.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

// Decodes the UTF-8 sequence at the start of the non-empty `s`, setting
// `width` to the bytes it used; an invalid, overlong or truncated sequence
// gives kInvalidRune with width 1.
char32_t DecodeRune(std::string_view s, size_t& width);

// True for the Unicode white-space characters, line feed included.
bool IsWhiteSpace(char32_t r);

// True when `s` is empty or holds nothing but white space.
bool IsBlank(std::string_view s);

}  // namespace tarnwick::text

#endif  // TARNWICK_TEXT_UTF8_H_
