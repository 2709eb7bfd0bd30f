// Content is what a memo holds of a message: its text, or a file's caption,
// exactly as sent; or, with Markdown on, with its formatting as Markdown
// and, for a forward, the line saying where it came from before it (see
// markdown::RenderMessage). A new memo and an edit of it get the same.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_HANDLERS_CONTENT_H_
#define TARNWICK_HANDLERS_CONTENT_H_

#include <string>

#include "telegram/types.h"

namespace tarnwick::handlers {

// The content of `message`'s text.
std::string TextContent(const telegram::Message& message, bool markdown);

// The content of `message`'s caption.
std::string CaptionContent(const telegram::Message& message, bool markdown);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_CONTENT_H_
