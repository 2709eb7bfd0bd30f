// The line that says where a forwarded message came from, as Markdown: a
// user's name linked to their public profile, a hidden user's name, a chat's
// title, or a channel's title linked to the post when the channel is public.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_MARKDOWN_ORIGIN_H_
#define TARNWICK_MARKDOWN_ORIGIN_H_

#include <string>

#include "telegram/types.h"

namespace tarnwick::markdown {

// "Forwarded from <name>", one line without a line break; empty when the
// origin is of an unknown type or names nobody.
std::string RenderForwardOrigin(const telegram::MessageOrigin& origin);

}  // namespace tarnwick::markdown

#endif  // TARNWICK_MARKDOWN_ORIGIN_H_
