/*
 * Picks a message's raw string or its Markdown rendering, for text and caption alike.
 */
#include "handlers/content.h"

#include "markdown/message.h"

namespace tarnwick::handlers {

std::string TextContent(const telegram::Message& message, bool markdown) {
  if (!markdown) return message.text;
  return markdown::RenderMessage(message.text, message.entities,
                                 message.forward_origin.get());
}

std::string CaptionContent(const telegram::Message& message, bool markdown) {
  // The caption goes with its own entities, whose offsets count within it; those of the text would
  // mark the wrong characters.
  if (!markdown) return message.caption;
  return markdown::RenderMessage(message.caption, message.caption_entities,
                                 message.forward_origin.get());
}

}  // namespace tarnwick::handlers
