#include "markdown/render.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "markdown/commonmark.h"
#include "markdown/kept_text.h"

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

// The Markdown of a text only adds what its entities carry: a CommonMark
// parser reads in it the elements it reads in the text as sent, and those of
// the entities besides.
struct Case {
  std::string name;
  std::string text;
  std::vector<MessageEntity> entities;
  std::string markdown;
  // The elements the entities add (besides paragraphs and text).
  std::vector<Element> elements;
  // The plain text a CommonMark parser reads, when not that of the text as
  // sent (escaped inside formatting, the text's own Markdown reads as its
  // characters).
  std::string read_text = "";
  // Elements of the text as sent that formatting over them leaves out.
  std::vector<Element> hidden = {};
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"hidden link",
       "see this article",
       {E("text_link", 4, 12, "https://example.com/a?b=1")},
       "see [this article](https://example.com/a?b=1)",
       {{"link", "this article", "https://example.com/a?b=1"}}},
      {"a backtick in an address beside a typed backtick",
       "`xx",
       {E("text_link", 2, 1, "https://ex.com/~u/`t`")},
       "`x[x](https://ex.com/~u/%60t%60)",
       {{"link", "x", "https://ex.com/~u/%60t%60"}}},
      {"formatting that would cut into a typed autolink",
       "<xx:x> and <a@b.co>",
       {E("bold", 4, 1), E("italic", 13, 3)},
       "<xx:x> and <a@b.co>",
       {}},
      {"formatting that would cut into a typed link's address",
       "[x]() [y](https://e.com/(a)) end",
       {E("italic", 4, 1), E("bold", 20, 6)},
       "[x]() [y](https://e.com/(a)) end",
       {}},
      {"formatting of a typed link's text, and over a whole typed link",
       "[x y](https://e.com) or <https://f.org> now",
       {E("bold", 1, 1), E("italic", 24, 15)},
       "[**x** y](https://e.com) or _\\<https://f.org>_ now",
       {{"strong", "x", ""}, {"emph", "<https://f.org>", ""}},
       "x y or <https://f.org> now",
       {{"link", "https://f.org", "https://f.org"}}},
      {"a code block after a fence the text leaves open",
       "```\n>",
       {E("pre", 4, 1)},
       "```\n~~~\n>\n~~~",
       // The typed block goes on to the end, and holds the code block's.
       {{"code_block", "~~~\n>\n~~~\n", ""}},
       "~~~\n>\n~~~",
       {{"code_block", ">\n", ""}}},
      {"formatting over code the sender typed is left out",
       "    ~~milk__init__  note~~\n\n```\n*a* b\n```\nc d",
       {E("bold", 6, 6), E("italic", 33, 1), E("bold", 44, 1)},
       "    ~~milk__init__  note~~\n\n```\n*a* b\n```\nc **d**",
       {{"strong", "d", ""}}},
      {"an indented line that goes on a paragraph is no code",
       "para\n    more",
       {E("bold", 9, 4)},
       "para\n    **more**",
       {{"strong", "more", ""}}},
      {"nested emphasis that ends together inside a word",
       "xx word next",
       {E("bold", 0, 2), E("italic", 1, 1), E("bold", 3, 4), E("italic", 5, 2)},
       "**x*x*** **wo*rd*** next",
       {{"strong", "xx", ""},
        {"emph", "x", ""},
        {"strong", "word", ""},
        {"emph", "rd", ""}}},
      {"nested emphasis that begins together, or covers the same letters",
       "xx abcdef",
       {E("bold", 0, 2), E("italic", 0, 1), E("bold", 5, 2), E("italic", 5, 2)},
       "***x*x** ab***cd***ef",
       {{"strong", "xx", ""},
        {"emph", "x", ""},
        {"strong", "cd", ""},
        {"emph", "cd", ""}}},
      {"a typed run beside formatting is escaped whole",
       "**hi**there a__b",
       {E("bold", 6, 5), E("italic", 15, 1)},
       "**hi\\*\\***there** a\\_\\__b_",
       {{"strong", "there", ""}, {"emph", "b", ""}},
       "**hi**there a__b",
       {{"strong", "hi", ""}}},
      {"a typed run that a marker's punctuation would let close",
       "a *.*ls and *x*ls",
       {E("code", 5, 2), E("code", 15, 2)},
       "a *.\\*`ls` and *x*`ls`",
       {{"code", "ls", ""}, {"code", "ls", ""}},
       "",
       {}},
      {"a typed run that a marker inside a word could pair with",
       "*xx",
       {E("italic", 2, 1)},
       "\\*x*x*",
       {{"emph", "x", ""}}},
      {"typed runs that could pair with a marker, and with each other",
       "*a *xx",
       {E("italic", 5, 1)},
       "*a *xx",
       {}},
      {"a typed run inside typed code is no partner to escape",
       "`a*b` xx",
       {E("italic", 7, 1)},
       "`a*b` xx",
       {}},
      {"formatting left out leaves the line as it was",
       "__x_\n2) ~_x_",
       {E("bold", 1, 1), E("bold", 6, 3)},
       "__x_\n2) ~_x_",
       {}},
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
      {"the text's own Markdown beside formatting is kept as written",
       "- [ ] buy milk\n# Groceries\n#_private_ a *b* 2 * 3 snake_case",
       {E("bold", 10, 4)},
       "- [ ] buy **milk**\n# Groceries\n#_private_ a *b* 2 * 3 snake_case",
       {{"strong", "milk", ""}}},
      {"links, html, entities, code and lines of the text kept as written",
       "[x](y) <b>i</b> &amp; `c` a < b\n    four\n1. one\n> q\n---",
       {E("bold", 30, 1), E("italic", 44, 3)},
       "[x](y) <b>i</b> &amp; `c` a < **b**\n    four\n1. _one_\n> q\n---",
       {{"strong", "b", ""}, {"emph", "one", ""}}},
      {"markup inside formatting reads as its characters",
       "*b* [x](y) `c`",
       {E("bold", 0, 14)},
       "**\\*b\\* \\[x](y) \\`c\\`**",
       {{"strong", "*b* [x](y) `c`", ""}},
       "*b* [x](y) `c`",
       {{"emph", "b", ""}, {"link", "x", "y"}, {"code", "c", ""}}},
      {"a character of the text's that would join a marker is escaped",
       "C:\\bold a_it wow!link x`code y_ z",
       {E("bold", 3, 4), E("italic", 10, 2),
        E("text_link", 17, 4, "https://l/"), E("code", 24, 4),
        E("italic", 29, 1)},
       "C:\\\\**bold** a\\__it_ wow\\![link](https://l/) x\\```code`` _y_\\_ z",
       {{"strong", "bold", ""},
        {"emph", "it", ""},
        {"link", "link", "https://l/"},
        {"code", "code", ""},
        {"emph", "y", ""}}},
      {"a backslash already escaping is left alone",
       "a\\\\ b\\` c",
       {E("bold", 4, 1), E("code", 8, 1)},
       "a\\\\ **b**\\` ``c``",
       {{"strong", "b", ""}, {"code", "c", ""}}},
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
       "run ``ls -la`` now, ``a`b``",
       {{"code", "ls -la", ""}, {"code", "a`b", ""}}},
      {"code with brackets in a link",
       "see a[0] now",
       {E("text_link", 4, 4, "https://x.y/"), E("code", 4, 4)},
       "see [`a[0]`](https://x.y/) now",
       {{"link", "a[0]", "https://x.y/"}, {"code", "a[0]", ""}}},
      {"a link's address as it is, & and all",
       "the list",
       {E("text_link", 4, 4, "https://e.com/?a=1&amp;b=2")},
       "the [list](https://e.com/?a=1&amp;amp;b=2)",
       {{"link", "list", "https://e.com/?a=1&amp;b=2"}}},
      {"emphasis inside a word of a script without blanks",
       "\xE0\xB8\xA0\xE0\xB8\xB2\xE0\xB8\xA9\xE0\xB8\xB2\xE0\xB9\x84"
       "\xE0\xB8\x97\xE0\xB8\xA2\xE0\xB8\xAA\xE0\xB8\xB3\xE0\xB8\x84"
       "\xE0\xB8\xB1\xE0\xB8\x8D\xE0\xB8\xA1\xE0\xB8\xB2\xE0\xB8\x81",
       {E("bold", 7, 5)},
       "\xE0\xB8\xA0\xE0\xB8\xB2\xE0\xB8\xA9\xE0\xB8\xB2\xE0\xB9\x84"
       "\xE0\xB8\x97\xE0\xB8\xA2**\xE0\xB8\xAA\xE0\xB8\xB3\xE0\xB8\x84"
       "\xE0\xB8\xB1\xE0\xB8\x8D**\xE0\xB8\xA1\xE0\xB8\xB2\xE0\xB8\x81",
       {{"strong",
         "\xE0\xB8\xAA\xE0\xB8\xB3\xE0\xB8\x84\xE0\xB8\xB1\xE0\xB8\x8D", ""}}},
      {"a symbol that readers class differently keeps its word plain",
       "a\xE2\x82\xAC\xE2\x82\xAC b",
       {E("bold", 1, 2)},
       "a\xE2\x82\xAC\xE2\x82\xAC b",
       {}},
      {"code block with language",
       "look:\nprint(1)\nx = 2\ndone",
       {E("pre", 6, 15, "python")},
       "look:\n```python\nprint(1)\nx = 2\n```\ndone",
       {{"code_block", "print(1)\nx = 2\n", "python"}}},
      {"code blocks' languages: any word without blanks or backticks",
       "a\nb\nc",
       {E("pre", 0, 2, "\xD1\x8F\xD0\xB7\xD1\x8B\xD0\xBA"),
        E("pre", 2, 2, "js;"), E("pre", 4, 1, "two words")},
       "```\xD1\x8F\xD0\xB7\xD1\x8B\xD0\xBA\na\n```\n```js;\nb\n```\n```\nc\n``"
       "`",
       {{"code_block", "a\n", "\xD1\x8F\xD0\xB7\xD1\x8B\xD0\xBA"},
        {"code_block", "b\n", "js;"},
        {"code_block", "c\n", ""}}},
      {"a quote that begins with a line break, over a code block",
       "\nx = 1",
       {E("blockquote", 0, 6), E("pre", 0, 6, "py")},
       "\n> ```py\n> x = 1\n> ```",
       {{"block_quote", "x = 1\n", ""}, {"code_block", "x = 1\n", "py"}}},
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
       "**note** #tag @ann_b /start https://x.y/~a_ $USD",
       {{"strong", "note", ""}}},
      {"a url inside formatting is kept whole",
       "see https://x.y/~a_b_ now",
       {E("bold", 0, 25), E("url", 4, 17)},
       "**see <https://x.y/~a_b_> now**",
       {{"strong", "see https://x.y/~a_b_ now", ""},
        {"link", "https://x.y/~a_b_", "https://x.y/~a_b_"}}},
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

std::vector<Element> Sorted(std::vector<Element> elements) {
  std::sort(elements.begin(), elements.end(),
            [](const Element& a, const Element& b) {
              return std::tie(a.type, a.text, a.detail) <
                     std::tie(b.type, b.text, b.detail);
            });
  return elements;
}

// Whether cmark's reading and md4c's agree on the characters read and on
// the inline elements, which is all the random tests ask of them. Where
// they do not, the case is left out: which reader is right is a question
// for the two of them, not for the Markdown written.
bool ReadersAgree(const Reading& cmark, const Reading& md4c) {
  const auto inline_elements = [](const Reading& r) {
    std::vector<Element> kept;
    for (const Element& e : r.elements) {
      if (e.type == "strong" || e.type == "emph" || e.type == "code") {
        kept.push_back({e.type, NonBlank(e.text), ""});
      }
    }
    return Sorted(kept);
  };
  return NonBlank(cmark.text) == NonBlank(md4c.text) &&
         inline_elements(cmark) == inline_elements(md4c);
}

TEST(RenderMarkdownTest, Table) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string markdown = RenderMarkdown(c.text, c.entities);
    EXPECT_EQ(markdown, c.markdown);
    const Reading reading = ReadCommonMark(markdown);
    const Reading as_sent = ReadCommonMark(c.text);
    EXPECT_EQ(Words(reading.text),
              Words(c.read_text.empty() ? as_sent.text : c.read_text));
    std::vector<Element> expected = as_sent.elements;
    for (const Element& e : c.hidden) {
      const auto found = std::find(expected.begin(), expected.end(), e);
      ASSERT_NE(found, expected.end()) << e.type;
      expected.erase(found);
    }
    expected.insert(expected.end(), c.elements.begin(), c.elements.end());
    EXPECT_EQ(Sorted(reading.elements), Sorted(expected));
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
  // The text has 32 UTF-16 units, so bold at 100 starts past its end, and italic at 30 covers only
  // the blank after the #. As no formatting is placed, no escaping may happen either.
  EXPECT_EQ(RenderMarkdown(text, unplaceable), text);
}

// Random texts with random entities, and what to say of them when a check
// fails.
struct Drawn {
  std::string text;
  std::vector<MessageEntity> entities;
  std::string Describe(const std::string& markdown) const {
    std::string listed;
    for (const MessageEntity& e : entities) {
      listed += e.type + " " + std::to_string(e.offset) + " " +
                std::to_string(e.length) + "; ";
    }
    return "text [" + text + "] entities [" + listed + "] markdown [" +
           markdown + "]";
  }
};

class Drawer {
 public:
  explicit Drawer(unsigned seed) : random_(seed) {}

  size_t Pick(size_t n) {
    return std::uniform_int_distribution<size_t>(0, n - 1)(random_);
  }

  // Appends `count` strings of `from` to `text`; returns their UTF-16 units.
  int64_t Append(const std::vector<std::string>& from, size_t count,
                 std::string& text) {
    int64_t units = 0;
    for (size_t i = 0; i < count; ++i) {
      const std::string& s = from[Pick(from.size())];
      text += s;
      // One unit per character, two for one beyond U+FFFF.
      for (const unsigned char c : s) {
        if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
      }
    }
    return units;
  }

  MessageEntity Entity(const std::vector<std::string>& types, int64_t offset,
                       int64_t length) {
    static const std::vector<std::string> urls = {
        "https://x.y/", "http://a b", "https://(", "tg://<>\\&",
        "https://\n",   "",           "a b",       "javascript:x"};
    return E(types[Pick(types.size())], offset, length,
             urls[Pick(urls.size())]);
  }

 private:
  std::mt19937 random_;
};

const std::vector<std::string>& Specials() {
  static const std::vector<std::string> alphabet = {
      "a", "b", "c", " ", " ", "\n", "*", "_", "`", "[", "]", "(", ")", "<",
      ">", "#", "-", "+", "1", ".", "\\", "&", ";", "!", "~", "|", "=", ":",
      "\t", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xC2\xA0", "\xE2\x80\x94", "\r",
      // What starts raw HTML, an autolink or a character reference: each too
      // rare to come of single characters by chance.
      "<!--", "-->", "<!", "<?", "<a>", "</b>", "<![CDATA[", "]]>", "A",
      "&amp;", "&#65;", "<x@y.z>", "<http://a>",
      // Letters of a script written without blanks, and a symbol.
      "\xE0\xB8\xAA", "\xE2\x82\xAC"};
  return alphabet;
}

const std::vector<std::string>& AllTypes() {
  static const std::vector<std::string> types = {
      "bold",      "italic",       "code",       "pre",
      "text_link", "text_mention", "blockquote", "url",
      "email",     "underline",    "hashtag",    "expandable_blockquote"};
  return types;
}

// What a hostile client can send: entities of any type at any offsets, over
// texts full of Markdown's special characters. Nothing crashes, and the
// text is kept: in order, with only markup added, and as written outside
// formatting.
TEST(RenderMarkdownTest, HostileEntitiesKeepTheText) {
  Drawer draw(16);
  for (int round = 0; round < 20000; ++round) {
    Drawn drawn;
    const int64_t units = draw.Append(Specials(), draw.Pick(60), drawn.text);
    const size_t count = draw.Pick(12);
    for (size_t i = 0; i < count; ++i) {
      const int64_t offset = static_cast<int64_t>(draw.Pick(units + 4)) - 2;
      const int64_t len = static_cast<int64_t>(draw.Pick(units + 4)) - 1;
      drawn.entities.push_back(draw.Entity(AllTypes(), offset, len));
    }
    const std::string markdown = RenderMarkdown(drawn.text, drawn.entities);
    ASSERT_EQ(TextNotKept(drawn.text, drawn.entities, markdown), "")
        << drawn.Describe(markdown);
  }
}

// Whether a line of `text` starts with four columns of blanks or more.
bool HasIndentedLine(std::string_view text) {
  size_t columns = 0;
  bool at_start = true;
  for (const char c : text) {
    if (c == '\n' || c == '\r') {
      columns = 0;
      at_start = true;
    } else if (at_start && (c == ' ' || c == '\t')) {
      columns = c == '\t' ? columns + 4 - columns % 4 : columns + 1;
      if (columns >= 4) return true;
    } else {
      at_start = false;
    }
  }
  return false;
}

// Formatting over pieces full of Markdown's special characters (each piece
// formatted whole, with more entities inside), with plain words between: a
// CommonMark parser reads the text's characters, in no block or element
// the entities do not make.
// Adds to `made` what an outer entity of `type` over `piece` makes when it
// is kept: an element over each line of an inline one, as the text's line
// breaks cut it, and one code block for a pre; each as its text's
// non-blank characters.
void AddMade(const std::string& type, std::string_view piece,
             std::vector<Element>& made) {
  static const std::map<std::string, std::string> element_of = {
      {"bold", "strong"},    {"italic", "emph"},    {"code", "code"},
      {"pre", "code_block"}, {"text_link", "link"}, {"text_mention", "link"}};
  const std::string& element = element_of.at(type);
  if (type == "pre") {
    made.push_back({element, NonBlank(piece), ""});
    return;
  }
  size_t line = 0;
  while (line <= piece.size()) {
    size_t stop = piece.find_first_of("\r\n", line);
    if (stop == std::string_view::npos) stop = piece.size();
    const std::string text = NonBlank(piece.substr(line, stop - line));
    if (!text.empty()) made.push_back({element, text, ""});
    line = stop + 1;
  }
}

TEST(RenderMarkdownTest, FormattedSpecialsReadAsWritten) {
  const std::vector<std::string> words = {"a", "b", "\xC3\xA9", " c", "\nd"};
  const std::vector<std::string> outer = {"bold", "italic",    "code",
                                          "pre",  "text_link", "text_mention"};
  // Inline ones only: a block inside the piece would split what is around it.
  const std::vector<std::string> inner = {
      "bold", "italic", "code",      "text_link", "text_mention",
      "url",  "email",  "underline", "hashtag"};
  Drawer draw(17);
  int disagreed = 0;
  int left_out = 0;
  int kept = 0;
  for (int round = 0; round < 20000; ++round) {
    Drawn drawn;
    // What the outer pieces make when kept: an element over each line of
    // an inline one, one code block for a pre.
    std::vector<Element> made;
    int64_t units = draw.Append(words, 1 + draw.Pick(4), drawn.text);
    for (size_t piece = draw.Pick(4); piece-- > 0;) {
      const int64_t begin = units;
      const size_t byte = drawn.text.size();
      const int64_t length =
          draw.Append(Specials(), 1 + draw.Pick(20), drawn.text);
      MessageEntity e = draw.Entity(outer, begin, length);
      AddMade(e.type, drawn.text.substr(byte), made);
      if (e.type == "text_link") e.url = "https://x.y/";
      drawn.entities.push_back(e);
      for (size_t n = draw.Pick(4); n-- > 0;) {
        const auto at = static_cast<int64_t>(draw.Pick(length));
        drawn.entities.push_back(
            draw.Entity(inner, begin + at,
                        1 + static_cast<int64_t>(draw.Pick(length - at))));
      }
      units = begin + length + draw.Append(words, 1 + draw.Pick(4), drawn.text);
    }
    // A line indented as code is code, formatting or not, as written.
    if (HasIndentedLine(drawn.text)) continue;
    const std::string markdown = RenderMarkdown(drawn.text, drawn.entities);
    SCOPED_TRACE(drawn.Describe(markdown));
    const Reading reading = ReadCommonMark(markdown);
    if (!ReadersAgree(reading, ReadMd4c(markdown))) {
      ++disagreed;
      continue;
    }
    // A piece whose markers could not be read is left out whole, and its
    // text then reads as the text as sent does, its own Markdown and all:
    // the claim below is for texts whose pieces are all kept.
    const bool all_kept =
        std::all_of(made.begin(), made.end(), [&](const Element& m) {
          return std::any_of(reading.elements.begin(), reading.elements.end(),
                             [&](const Element& e) {
                               return e.type == m.type &&
                                      NonBlank(e.text) == m.text;
                             });
        });
    if (!all_kept) {
      ++left_out;
      continue;
    }
    ++kept;
    ASSERT_EQ(NonBlank(reading.text), NonBlank(drawn.text));
    for (const Element& e : reading.elements) {
      const bool known = e.type == "strong" || e.type == "emph" ||
                         e.type == "code" || e.type == "code_block" ||
                         e.type == "link" || e.type == "block_quote";
      ASSERT_TRUE(known) << e.type;
    }
  }
  // The readers part ways on a few of these (raw HTML and references
  // inside links); those are left out, and must stay few.
  std::cout << "cases the two readers read apart, left out: " << disagreed
            << "; with a piece left out: " << left_out << "; kept: " << kept
            << '\n';
  EXPECT_LT(disagreed, 400);
  EXPECT_GT(kept, 10000);
}

// Invalid UTF-8 and extreme offsets crash nothing.
// Bold and italic nested so that they begin together, end together or
// cover the same letters, inside words or beside punctuation: a reader finds
// each one kept over its own text, and every marker written is read.
TEST(RenderMarkdownTest, NestedEmphasisSharingAnEdgeReadsAsMarked) {
  const std::vector<std::string> letters = {"a", "b", " ", ".",       ",",
                                            "!", "(", ")", "\xC3\xA9"};
  Drawer draw(18);
  int both = 0;
  int disagreed = 0;
  for (int round = 0; round < 20000; ++round) {
    Drawn drawn;
    const auto n = static_cast<int64_t>(
        draw.Append(letters, 2 + draw.Pick(8), drawn.text));
    const auto a = static_cast<int64_t>(draw.Pick(n));
    const int64_t b = a + 1 + static_cast<int64_t>(draw.Pick(n - a));
    int64_t c = a, d = b;
    if (const size_t shape = draw.Pick(3); shape == 0) {
      d = a + 1 + static_cast<int64_t>(draw.Pick(b - a));
    } else if (shape == 1) {
      c = a + static_cast<int64_t>(draw.Pick(b - a));
    }
    const bool bold_outside = draw.Pick(2) == 0;
    drawn.entities = {E(bold_outside ? "bold" : "italic", a, b - a),
                      E(bold_outside ? "italic" : "bold", c, d - c)};
    // A line indented as code is code, formatting or not.
    if (HasIndentedLine(drawn.text)) continue;
    const std::string markdown = RenderMarkdown(drawn.text, drawn.entities);
    SCOPED_TRACE(drawn.Describe(markdown));
    const Reading reading = ReadCommonMark(markdown);
    if (!ReadersAgree(reading, ReadMd4c(markdown))) {
      ++disagreed;
      continue;
    }
    ASSERT_EQ(Words(reading.text), Words(ReadCommonMark(drawn.text).text));
    // The letters are one byte each but for "é", two bytes and one unit.
    const auto piece = [&](const MessageEntity& e) {
      size_t begin = 0, unit = 0;
      while (unit < static_cast<size_t>(e.offset)) {
        begin += static_cast<unsigned char>(drawn.text[begin]) >= 0xC0 ? 2 : 1;
        ++unit;
      }
      size_t end = begin;
      for (int64_t k = 0; k < e.length; ++k) {
        end += static_cast<unsigned char>(drawn.text[end]) >= 0xC0 ? 2 : 1;
      }
      return Words(drawn.text.substr(begin, end - begin));
    };
    size_t read = 0;
    for (const Element& e : reading.elements) {
      const MessageEntity& marked =
          drawn.entities[(e.type == "strong") == bold_outside ? 0 : 1];
      ASSERT_TRUE(e.type == "strong" || e.type == "emph") << e.type;
      EXPECT_EQ(Words(e.text), piece(marked)) << e.type;
      read += e.type == "strong" ? 4 : 2;
    }
    both += reading.elements.size() == 2 ? 1 : 0;
    EXPECT_EQ(
        static_cast<size_t>(std::count(markdown.begin(), markdown.end(), '*') +
                            std::count(markdown.begin(), markdown.end(), '_')),
        read);
  }
  // Most are kept both; a sample where none is would test nothing.
  EXPECT_GT(both, 10000);
  // Where a run both opens and closes beside punctuation
  // ("*a\\!**)b***a"), md4c pairs a "*" with a "**" that CommonMark's rule
  // of three keeps apart (their runs' lengths add up to three); cmark keeps
  // to the rule. Those few cases are left out.
  std::cout << "cases the two readers read apart, left out: " << disagreed
            << '\n';
}

// Invalid UTF-8 and extreme offsets crash nothing.
TEST(RenderMarkdownTest, BrokenTextAndOffsets) {
  // The byte FF occurs in no valid UTF-8, F0 9F and E2 80 are characters cut off before their last
  // bytes, and C3 ends the text without its second byte.
  const std::string text = "a\xFF\xF0\x9F b\xE2\x80 c\xC3";
  // INT64_MAX plus a length of 1 does not fit in int64_t, so an end found by plain addition would
  // overflow.
  const std::vector<MessageEntity> entities = {
      E("bold", 0, INT64_MAX), E("bold", INT64_MAX, 1), E("italic", 1, 3),
      E("code", 0, 9),         E("pre", 2, 2),          E("blockquote", 0, 1)};
  const std::string markdown = RenderMarkdown(text, entities);
  EXPECT_NE(markdown.find("b"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::markdown
