/*
 * Renders body and origin separately and joins them only when both are non-empty, so a missing one
 * leaves no blank line at an edge.
 */
#include "markdown/message.h"

#include "markdown/origin.h"
#include "markdown/render.h"

namespace tarnwick::markdown {

std::string RenderMessage(std::string_view text,
                          std::span<const telegram::MessageEntity> entities,
                          const telegram::MessageOrigin* origin) {
  std::string body = RenderMarkdown(text, entities);
  std::string line = origin ? RenderForwardOrigin(*origin) : std::string();
  if (line.empty()) return body;
  if (body.empty()) return line;
  // A single line break would let the body continue the origin's paragraph.
  return line + "\n\n" + body;
}

}  // namespace tarnwick::markdown
