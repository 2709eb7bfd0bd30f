// The Markdown of a whole message's text or caption: where a forward came
// from, in one line before it, then the text with its formatting.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_MARKDOWN_MESSAGE_H_
#define TARNWICK_MARKDOWN_MESSAGE_H_

#include <span>
#include <string>
#include <string_view>

#include "telegram/types.h"

namespace tarnwick::markdown {

// `text` rendered with `entities` (see RenderMarkdown), after the line of
// `origin` (see RenderForwardOrigin; null when the message is no forward)
// and a blank line when that line is not empty; the origin's line alone
// when `text` is empty. Without an origin and without formatting entities,
// `text` unchanged.
std::string RenderMessage(std::string_view text,
                          std::span<const telegram::MessageEntity> entities,
                          const telegram::MessageOrigin* origin);

}  // namespace tarnwick::markdown

#endif  // TARNWICK_MARKDOWN_MESSAGE_H_
