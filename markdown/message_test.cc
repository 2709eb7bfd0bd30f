#include "markdown/message.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "markdown/commonmark.h"

namespace tarnwick::markdown {
namespace {

using telegram::MessageEntity;
using telegram::MessageOrigin;

MessageOrigin FromUser(std::string first, std::string username) {
  MessageOrigin origin;
  origin.type = "user";
  origin.sender_user.first_name = std::move(first);
  origin.sender_user.username = std::move(username);
  return origin;
}

// The origin's line is a paragraph of its own before the body, whatever
// the body begins with; without one the body is the rendered text alone.
TEST(RenderMessageTest, OriginLineThenBody) {
  MessageEntity entity;
  entity.type = "bold";
  entity.length = 2;
  const std::vector<MessageEntity> bold = {entity};
  MessageOrigin nobody;
  nobody.type = "hidden_user";
  struct Case {
    std::string text;
    std::vector<MessageEntity> entities;
    std::optional<MessageOrigin> origin;
    std::string markdown;
  };
  const Case cases[] = {
      {"plain *as* sent", {}, std::nullopt, "plain *as* sent"},
      {"hi there", bold, std::nullopt, "**hi** there"},
      {"hi there", bold, FromUser("Ann", "ann"),
       "Forwarded from [Ann](https://t.me/ann)\n\n**hi** there"},
      {"hi there", {}, FromUser("Ann", ""), "Forwarded from Ann\n\nhi there"},
      {"", {}, FromUser("Ann", ""), "Forwarded from Ann"},
      // An origin that names nobody adds nothing.
      {"hi there", bold, nobody, "**hi** there"},
      {"", {}, nobody, ""},
  };
  for (const Case& c : cases) {
    const std::string markdown =
        RenderMessage(c.text, c.entities, c.origin ? &*c.origin : nullptr);
    EXPECT_EQ(markdown, c.markdown) << c.text;
  }
  const MessageOrigin ann = FromUser("Ann", "ann");
  const Reading reading = ReadCommonMark(RenderMessage("a\nb", {}, &ann));
  EXPECT_EQ(Words(reading.text), "Forwarded from Ann a b");
  ASSERT_EQ(reading.elements.size(), 1u);
  EXPECT_EQ(reading.elements[0].type, "link");
}

}  // namespace
}  // namespace tarnwick::markdown
