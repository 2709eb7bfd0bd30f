/*
 * Builds origins of each type, compares the rendered line with an exact string, then parses it to
 * confirm that names bring in no formatting or line breaks of their own. The helpers fill only the
 * fields their kind of origin uses and leave the others at their defaults.
 */
#include "markdown/origin.h"

#include <gtest/gtest.h>

#include "markdown/commonmark.h"

namespace tarnwick::markdown {
namespace {

using telegram::MessageOrigin;

MessageOrigin User(std::string first, std::string last, std::string username) {
  MessageOrigin origin;
  origin.type = "user";
  origin.sender_user.first_name = std::move(first);
  origin.sender_user.last_name = std::move(last);
  origin.sender_user.username = std::move(username);
  return origin;
}

// The name is set whatever the type, so the "unknown" case proves that the type alone empties the
// line.
MessageOrigin Named(std::string type, std::string name) {
  MessageOrigin origin;
  origin.type = std::move(type);
  origin.sender_user_name = std::move(name);
  return origin;
}

MessageOrigin Chat(std::string type, std::string title, std::string username,
                   int64_t message_id) {
  MessageOrigin origin;
  origin.type = std::move(type);
  origin.chat.title = std::move(title);
  origin.chat.username = std::move(username);
  origin.message_id = message_id;
  return origin;
}

TEST(RenderForwardOriginTest, Kinds) {
  struct Case {
    MessageOrigin origin;
    std::string line;
  };
  // The "chat" case has a username and still gets no link, as only users and channels are linked.
  const Case cases[] = {
      {User("Bo", "Li", "boli"), "Forwarded from [Bo Li](https://t.me/boli)"},
      {User("Bo", "", ""), "Forwarded from Bo"},
      {Named("hidden_user", "Some *one*"), "Forwarded from Some \\*one\\*"},
      {Chat("chat", "Club", "club", 0), "Forwarded from Club"},
      {Chat("channel", "News [daily]", "news", 42),
       "Forwarded from [News \\[daily\\]](https://t.me/news/42)"},
      {Chat("channel", "Private", "", 42), "Forwarded from Private"},
      // A hostile name stays on its line; a username Telegram would not give
      // out links nowhere.
      {User("A\n# b", "", "x)(y"), "Forwarded from A # b"},
      {Named("hidden_user", " \n "), ""},
      {Named("unknown", "x"), ""},
  };
  for (const Case& c : cases) {
    const std::string line = RenderForwardOrigin(c.origin);
    EXPECT_EQ(line, c.line);
    if (line.empty()) continue;
    const Reading reading = ReadCommonMark(line);
    // The parsed text ends with a line break, so the first one found must also be the last
    // character; an earlier one would mean the name had split the line.
    EXPECT_EQ(reading.text.find('\n'), reading.text.size() - 1) << line;
    // A link is the one element allowed: an unescaped "*one*" would add emphasis and fail here.
    for (const Element& e : reading.elements) {
      EXPECT_EQ(e.type, "link") << line;
    }
  }
}

}  // namespace
}  // namespace tarnwick::markdown
