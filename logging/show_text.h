// ShowText is the one form in which a log line shows a text that it did not
// write itself: an error's text, which may quote what a server or a proxy
// answered (an error page, a status message, a body that is no JSON). One
// event stays one line whatever the text holds, a huge text cannot flood
// the log, and no secret (the bot token, a proxy's password) shows in any
// spelling.
//
// Pure function; safe from any thread.

#ifndef TARNWICK_LOGGING_SHOW_TEXT_H_
#define TARNWICK_LOGGING_SHOW_TEXT_H_

#include <string>
#include <string_view>

#include "text/redact.h"

namespace tarnwick::logging {

// Where the text stands in its line.
enum class Shape {
  kPlain,  // the rest of a plain line: escaped, not quoted
  kValue,  // an attribute value: bare if it can stand bare, else quoted
};

// `text` with the secrets redacted, then, if longer than 400 bytes, cut to
// its first 300 and last 100 bytes around a mark that says how many were
// left out (the cuts between UTF-8 sequences), then escaped as
// text::Escape does (kPlain) or written bare or as text::Quote does
// (kValue), and redacted once more, since an escape or the mark could
// complete a secret with the characters next to it.
std::string ShowText(std::string_view text, const text::Redactor& secrets,
                     Shape shape);

}  // namespace tarnwick::logging

#endif  // TARNWICK_LOGGING_SHOW_TEXT_H_
