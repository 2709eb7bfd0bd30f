#include "markdown/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "markdown/commonmark.h"

namespace tarnwick::markdown {
namespace {

using telegram::MessageEntity;

MessageEntity E(std::string type, int64_t offset, int64_t length,
                std::string detail = "") {
  MessageEntity e;
  e.type = std::move(type);
  e.offset = offset;
  e.length = length;
  if (e.type == "pre") {
    e.language = detail;
  } else if (e.type == "text_mention") {
    telegram::User ann;
    ann.id = 77;
    ann.first_name = "Ann";
    e.user = std::move(ann);
  } else {
    e.url = detail;
  }
  return e;
}

struct Case {
  std::string name;
  std::string text;
  std::vector<MessageEntity> entities;
  std::string markdown;
  // What a CommonMark parser finds besides paragraphs and text.
  std::vector<Element> elements;
  // The plain text a CommonMark parser reads, when not the message's own
  // (strikethrough is an extension it does not know).
  std::string read_text = "";
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"hidden link",
       "see this article",
       {E("text_link", 4, 12, "https://example.com/a?b=1")},
       "see [this article](https://example.com/a?b=1)",
       {{"link", "this article", "https://example.com/a?b=1"}}},
      {"emoji before an entity",
       "\xF0\x9F\x98\x80 bold",
       {E("bold", 3, 4)},
       "\xF0\x9F\x98\x80 **bold**",
       {{"strong", "bold", ""}}},
      {"emoji inside an entity",
       "a \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD b \xC3\xA9t\xC3\xA9",
       {E("bold", 2, 4), E("italic", 9, 3)},
       "a **\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD** b _\xC3\xA9t\xC3\xA9_",
       {{"strong", "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", ""},
        {"emph", "\xC3\xA9t\xC3\xA9", ""}}},
      {"bold ending in a blank",
       "bold text",
       {E("bold", 0, 5)},
       "**bold** text",
       {{"strong", "bold", ""}}},
      {"blanks on both edges",
       "a  b  c",
       {E("italic", 1, 4)},
       "a  _b_  c",
       {{"emph", "b", ""}}},
      {"quote followed by a line",
       "quoted\nafter",
       {E("blockquote", 0, 6)},
       "> quoted\n\nafter",
       {{"block_quote", "quoted\n", ""}}},
      {"quote of lines, with its line break",
       "one\ntwo\nthree",
       {E("expandable_blockquote", 0, 8)},
       "> one\n> two\n\nthree",
       {{"block_quote", "one\ntwo\n", ""}}},
      {"quote with formatting",
       "said: hi there",
       {E("blockquote", 0, 14), E("bold", 6, 2)},
       "> said: **hi** there",
       {{"block_quote", "said: hi there\n", ""}, {"strong", "hi", ""}}},
      {"plain specials stay text",
       "a *b* c 2 * 3 snake_case _x_ and",
       {E("bold", 0, 1)},
       "**a** \\*b\\* c 2 * 3 snake_case \\_x\\_ and",
       {{"strong", "a", ""}}},
      {"plain link, html, entity and code",
       "[x](y) <b>i</b> &amp; AT&T `c` a < b",
       {E("bold", 35, 1)},
       "\\[x](y) \\<b>i\\</b> \\&amp; AT&T \\`c\\` a < **b**",
       {{"strong", "b", ""}}},
      {"plain line starts",
       "1. one\n> no\n- no\n# no\n#tag\n+ no\n---\n2) no",
       {E("bold", 3, 3)},
       "1\\. **one**\n\\> no\n\\- no\n\\# no\n#tag\n\\+ no\n\\---\n2\\) no",
       {{"strong", "one", ""}}},
      {"plain backslashes",
       "C:\\dir \\* x\\",
       {E("bold", 0, 1)},
       "**C**:\\dir \\\\\\* x\\\\",
       {{"strong", "C", ""}}},
      {"nested bold and italic",
       "bold italic both",
       {E("bold", 0, 11), E("italic", 5, 6), E("bold", 12, 4),
        E("italic", 12, 4)},
       "**bold _italic_** **_both_**",
       {{"strong", "bold italic", ""},
        {"emph", "italic", ""},
        {"strong", "both", ""},
        {"emph", "both", ""}}},
      {"italic inside a word",
       "unbelievable",
       {E("italic", 2, 6)},
       "un*believ*able",
       {{"emph", "believ", ""}}},
      {"inline code",
       "run ls -la now, a`b",
       {E("code", 4, 6), E("code", 16, 3)},
       "run `ls -la` now, ``a`b``",
       {{"code", "ls -la", ""}, {"code", "a`b", ""}}},
      {"code block with language",
       "look:\nprint(1)\nx = 2\ndone",
       {E("pre", 6, 15, "python")},
       "look:\n```python\nprint(1)\nx = 2\n```\ndone",
       {{"code_block", "print(1)\nx = 2\n", "python"}}},
      {"text mention",
       "hi Ann",
       {E("text_mention", 3, 3)},
       "hi [Ann](tg://user?id=77)",
       {{"link", "Ann", "tg://user?id=77"}}},
      {"link around bold, url with parens and blank",
       "the wiki page",
       {E("text_link", 4, 4, "https://w.org/A_(b) c"), E("bold", 4, 4)},
       "the [**wiki**](<https://w.org/A_(b) c>) page",
       {{"link", "wiki", "https://w.org/A_(b) c"}, {"strong", "wiki", ""}}},
      {"a link of a scheme no reader follows stays plain text",
       "the docs, data and HOME",
       {E("text_link", 4, 4, "javascript:alert(1)"),
        E("text_link", 10, 4, "DATA:text/html,x"),
        E("text_link", 19, 4, "file:///etc/passwd")},
       "the docs, data and HOME",
       {}},
      {"followed schemes in any case",
       "call me or mail",
       {E("text_link", 0, 4, "TEL:+123"),
        E("text_link", 11, 4, "mailto:a@b.c")},
       "[call](TEL:+123) me or [mail](mailto:a@b.c)",
       {{"link", "call", "TEL:+123"}, {"link", "mail", "mailto:a@b.c"}}},
      {"brackets in a link's text",
       "a [1] b",
       {E("text_link", 0, 7, "https://x.y/")},
       "[a \\[1\\] b](https://x.y/)",
       {{"link", "a [1] b", "https://x.y/"}}},
      {"entities kept as written",
       "note #tag @ann_b /start https://x.y/~a_ $USD",
       {E("bold", 0, 4), E("hashtag", 5, 4), E("mention", 10, 6),
        E("bot_command", 17, 6), E("url", 24, 15), E("cashtag", 40, 4)},
       "**note** #tag @ann_b /start <https://x.y/~a_> $USD",
       {{"strong", "note", ""},
        {"link", "https://x.y/~a_", "https://x.y/~a_"}}},
      {"strikethrough",
       "gone now",
       {E("strikethrough", 0, 4)},
       "~~gone~~ now",
       {},
       "~~gone~~ now"},
      {"bold over lines and a blank line",
       "one\ntwo\n\nthree",
       {E("bold", 0, 14)},
       "**one**\n**two**\n\n**three**",
       {{"strong", "one", ""}, {"strong", "two", ""}, {"strong", "three", ""}}},
      {"crossing entity dropped",
       "abcdef",
       {E("bold", 0, 4), E("italic", 2, 4)},
       "**abcd**ef",
       {{"strong", "abcd", ""}}},
      {"out of range and split characters dropped",
       "\xF0\x9F\x98\x80x yz",
       {E("bold", 1, 2), E("italic", 3, 9), E("bold", -1, 2), E("code", 4, 2)},
       "\xF0\x9F\x98\x80x `yz`",
       {{"code", "yz", ""}}},
      {"markers that would not be read are left out",
       "x.y",
       {E("bold", 1, 1)},
       "x.y",
       {}},
  };
  return cases;
}

TEST(RenderMarkdownTest, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string markdown = RenderMarkdown(c.text, c.entities);
    EXPECT_EQ(markdown, c.markdown);
    const Reading reading = ReadCommonMark(markdown);
    EXPECT_EQ(Words(reading.text),
              Words(c.read_text.empty() ? c.text : c.read_text));
    EXPECT_EQ(reading.elements, c.elements);
  }
}

// Without entities that format it, a text is kept byte for byte, Markdown's
// special characters and all.
TEST(RenderMarkdownTest, UnformattedTextIsKept) {
  const std::string text = "*a* _b_ [x](y) 1. > \\ <b> \xF0\x9F\x98\x80\n# h";
  EXPECT_EQ(RenderMarkdown(text, {}), text);
  const std::vector<MessageEntity> unformatted = {
      E("underline", 0, 3), E("spoiler", 4, 3), E("custom_emoji", 29, 2),
      E("hashtag", 34, 2), E("url", 8, 6)};
  EXPECT_EQ(RenderMarkdown(text, unformatted), text);
  // Formatting that cannot be placed leaves it unformatted too.
  const std::vector<MessageEntity> unplaceable = {
      E("bold", 100, 2), E("italic", 30, 1), E("text_link", 0, 3, "")};
  EXPECT_EQ(RenderMarkdown(text, unplaceable), text);
}

// What a hostile client can send: entities of any type at any offsets, over
// texts full of Markdown's special characters. Nothing crashes, and what
// changes keeps the text's characters (a code block or quote that starts or
// ends inside a line is given lines of its own), in no block or element the
// entities do not make.
TEST(RenderMarkdownTest, HostileEntitiesKeepTheText) {
  const std::vector<std::string> alphabet = {
      "a", "b", "c", " ", " ", "\n", "*", "_", "`", "[", "]", "(", ")", "<",
      ">", "#", "-", "+", "1", ".", "\\", "&", ";", "!", "~", "|", "=", ":",
      "\t", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xC2\xA0", "\xE2\x80\x94", "\r",
      // What starts raw HTML, an autolink or a character reference: each too
      // rare to come of single characters by chance.
      "<!--", "-->", "<!", "<?", "<a>", "</b>", "<![CDATA[", "]]>", "A",
      "&amp;", "&#65;", "<x@y.z>", "<http://a>"};
  const std::vector<std::string> types = {
      "bold",      "italic",       "code",       "pre",
      "text_link", "text_mention", "blockquote", "url",
      "email",     "underline",    "hashtag",    "expandable_blockquote"};
  const std::vector<std::string> urls = {
      "https://x.y/", "http://a b", "https://(", "tg://<>\\&",
      "https://\n",   "",           "a b",       "javascript:x"};
  std::mt19937 random(16);
  const auto pick = [&](size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(random);
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    int64_t units = 0;
    const size_t length = pick(60);
    for (size_t i = 0; i < length; ++i) {
      const std::string& s = alphabet[pick(alphabet.size())];
      text += s;
      // UTF-16 code units: one per character, two for one beyond U+FFFF.
      for (const unsigned char c : s) {
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
      }
    }
    std::vector<MessageEntity> entities;
    const size_t count = pick(12);
    for (size_t i = 0; i < count; ++i) {
      const int64_t offset = static_cast<int64_t>(pick(units + 4)) - 2;
      const int64_t len = static_cast<int64_t>(pick(units + 4)) - 1;
      entities.push_back(
          E(types[pick(types.size())], offset, len, urls[pick(urls.size())]));
    }
    const std::string markdown = RenderMarkdown(text, entities);
    if (markdown == text) continue;
    std::string listed;
    for (const MessageEntity& e : entities) {
      listed += e.type + " " + std::to_string(e.offset) + " " +
                std::to_string(e.length) + "; ";
    }
    SCOPED_TRACE(testing::Message()
                 << "text [" << text << "] entities [" << listed
                 << "] markdown [" << markdown << "]");
    const Reading reading = ReadCommonMark(markdown);
    ASSERT_EQ(NonBlank(reading.text), NonBlank(text));
    for (const Element& e : reading.elements) {
      const bool known = e.type == "strong" || e.type == "emph" ||
                         e.type == "code" || e.type == "code_block" ||
                         e.type == "link" || e.type == "block_quote";
      ASSERT_TRUE(known) << e.type;
    }
  }
}

// Invalid UTF-8 and extreme offsets crash nothing.
TEST(RenderMarkdownTest, BrokenTextAndOffsets) {
  const std::string text = "a\xFF\xF0\x9F b\xE2\x80 c\xC3";
  const std::vector<MessageEntity> entities = {
      E("bold", 0, INT64_MAX), E("bold", INT64_MAX, 1), E("italic", 1, 3),
      E("code", 0, 9),         E("pre", 2, 2),          E("blockquote", 0, 1)};
  const std::string markdown = RenderMarkdown(text, entities);
  EXPECT_NE(markdown.find("b"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::markdown
