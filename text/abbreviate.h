// Abbreviate shortens a text that may be very long (an answer body quoted in
// a log line) to its head and tail, with a visible mark in place of the
// middle that says how much was cut.
//
// Pure function; safe from any thread.

#ifndef TARNWICK_TEXT_ABBREVIATE_H_
#define TARNWICK_TEXT_ABBREVIATE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::text {

// `s` itself if it has at most `head` + `tail` bytes; otherwise at most
// `head` bytes of its start, the mark " [... N bytes cut ...] " and at most
// `tail` bytes of its end, the cuts falling between UTF-8 sequences so that
// no character is split.
std::string Abbreviate(std::string_view s, size_t head, size_t tail);

}  // namespace tarnwick::text

#endif  // TARNWICK_TEXT_ABBREVIATE_H_
