// Repair of the Unicode inside the strings of a JSON text, as lenient JSON
// decoders do: a byte that starts no valid UTF-8 sequence, and a \u escape of
// a surrogate that is not half of a pair, each become U+FFFD. A strict parser
// refuses the whole text for one such string, and one message's text must
// not cost every update of its batch.
//
// Pure function; safe from any thread.

#ifndef TARNWICK_TEXT_JSON_UNICODE_H_
#define TARNWICK_TEXT_JSON_UNICODE_H_

#include <string>
#include <string_view>

namespace tarnwick::text {

// `json` with the Unicode of its strings repaired; everything outside
// strings, and every well-formed string, is left as it is, so that a text
// that was no JSON stays no JSON.
std::string ReplaceInvalidUnicodeInJson(std::string_view json);

}  // namespace tarnwick::text

#endif  // TARNWICK_TEXT_JSON_UNICODE_H_
