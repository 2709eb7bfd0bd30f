// For tests: whether Markdown made of a text keeps the text as written
// outside its formatting. Each line of the text outside every formatting
// entity (bold, italic, strikethrough, code, pre, links, quotes), wherever
// the entity lies, must appear in the Markdown as it is, in order, but for a
// backslash before its first or last character, or before each of the run
// of like characters it begins or ends with (what would join a marker next
// to it), or before a `*` or `_` (one alone of its kind, which a marker
// could pair with); and the whole text must be kept, in order, with only
// markup added.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_MARKDOWN_KEPT_TEXT_H_
#define TARNWICK_MARKDOWN_KEPT_TEXT_H_

#include <span>
#include <string>
#include <string_view>

#include "telegram/types.h"

namespace tarnwick::markdown {

// Empty when `markdown` keeps `text` so; else what it does not keep.
std::string TextNotKept(std::string_view text,
                        std::span<const telegram::MessageEntity> entities,
                        std::string_view markdown);

}  // namespace tarnwick::markdown

#endif  // TARNWICK_MARKDOWN_KEPT_TEXT_H_
