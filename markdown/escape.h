// Minimal escaping of the text inside formatting for CommonMark: a backslash
// goes only before a character that would otherwise change how the text
// renders (start emphasis, a code span, a link, an HTML tag or an entity;
// make a line a heading, a list item, a quote, a rule or a fence), so that
// the raw text stays readable. Also the writing of a link's
// destination and of a code block's language.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_MARKDOWN_ESCAPE_H_
#define TARNWICK_MARKDOWN_ESCAPE_H_

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace tarnwick::markdown {

// Where a piece of plain text sits in the document. What lies beyond the
// piece's edges is unknown unless said here, and is then assumed to be
// anything (a marker of emphasis, say).
struct EscapeContext {
  // The piece begins a line (after a quote's "> ", if any); markers of
  // emphasis before it on the line count for nothing, as they may be dropped.
  bool line_start = true;
  // A marker of emphasis comes right before the piece.
  bool after_marker = false;
  // A line break or the end of the document follows the piece.
  bool line_end = true;
  // The piece is (part of) a link's text: every bracket is escaped.
  bool in_link_text = false;
  // The offset in the piece of a character that makes its line a block
  // (BlockMarkerToEscape), which is escaped; npos for none.
  size_t escape_at = std::string_view::npos;
  // A `[` before this offset of the piece is escaped: a `]` that could
  // close it into a link follows in the document.
  size_t escape_brackets_before = std::numeric_limits<size_t>::max();
};

// The offset of the character of `line` (from its start to its break, or
// to where what follows is unknown) that makes the line a heading, a list
// item, a quote, a rule, a fence or a table row unless escaped; npos when
// there is none.
size_t BlockMarkerToEscape(std::string_view line);

// Appends `piece`, one line of text without its line break, escaped.
void AppendEscaped(std::string_view piece, const EscapeContext& context,
                   std::string& out);

// Appends `url` as a link's destination, between the link text's `](` and
// `)`: as it is when it can be, else in angle brackets with `<`, `>` and `\`
// escaped and line breaks percent-encoded; an `&` that would read as an
// entity reference is written as `&amp;`, and a backtick, which could end
// or begin a code span around the link, as `%60`, in either form.
void AppendLinkDestination(std::string_view url, std::string& out);

// True when `s` ends in a backslash that escapes nothing in `s`, and so
// would escape what is written after it.
bool EndsInOpenBackslash(std::string_view s);

// Appends `language` as a fenced code block's info string, which a reader
// gives back exactly; false, with nothing appended, when it cannot be one
// (it holds a blank, a control character or a backtick).
bool AppendInfoString(std::string_view language, std::string& out);

}  // namespace tarnwick::markdown

#endif  // TARNWICK_MARKDOWN_ESCAPE_H_
