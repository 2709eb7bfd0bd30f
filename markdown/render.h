// The Markdown of a Telegram text and its formatting entities: bold, italic,
// strikethrough, inline code, code blocks with their language, text links
// and text mentions as links, block quotes as "> " lines. Underline, spoiler
// and custom emoji keep their text; urls, e-mail addresses, mentions,
// hashtags, cashtags, bot commands and phone numbers stay as written. Text
// outside formatting is kept as written, so that what the text itself
// renders as Markdown is kept; inside formatting, it is escaped only where
// it would otherwise render differently.
//
// Entities that cannot be placed (out of range, splitting a character,
// crossing another, nested where Markdown cannot nest them, or whose markers
// a CommonMark parser would not read as such) leave their text plain.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_MARKDOWN_RENDER_H_
#define TARNWICK_MARKDOWN_RENDER_H_

#include <span>
#include <string>
#include <string_view>

#include "telegram/types.h"

namespace tarnwick::markdown {

// `text` as Markdown with `entities`, whose offsets count UTF-16 code units
// of `text`. A text without entities that format it (none at all, or only
// urls, hashtags and the like) comes back unchanged.
std::string RenderMarkdown(std::string_view text,
                           std::span<const telegram::MessageEntity> entities);

}  // namespace tarnwick::markdown

#endif  // TARNWICK_MARKDOWN_RENDER_H_
