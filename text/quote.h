// Quote renders a byte string as a double-quoted literal with backslash
// escapes, the form in which error texts and log values show text that holds
// blanks, quotes, control characters or invalid UTF-8. Escape gives the same
// escapes without the quotes, for text that must stay on one line.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_TEXT_QUOTE_H_
#define TARNWICK_TEXT_QUOTE_H_

#include <string>
#include <string_view>

namespace tarnwick::text {

// `s` in double quotes: \a \b \f \n \r \t \v \\ \" for those characters,
// \xNN for each byte of invalid UTF-8 and for other ASCII controls,
// \uNNNN or \UNNNNNNNN for other non-printable code points; printable
// Unicode is kept as it is.
std::string Quote(std::string_view s);

// `s` with the escapes of Quote, but neither enclosed in double quotes nor
// escaping them: printable text stays as it is, so the result reads as the
// text itself and holds no line break, control character or invalid UTF-8.
std::string Escape(std::string_view s);

// True when `s` can be written bare as a log value: it is not empty and
// holds only printable characters other than the blank, "=" and '"'.
bool IsBareValue(std::string_view s);

}  // namespace tarnwick::text

#endif  // TARNWICK_TEXT_QUOTE_H_
