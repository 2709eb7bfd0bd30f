/*
 * Compares the escaping functions' output with exact expected Markdown and, for whole lines, link
 * destinations and info strings, also with what cmark reads back from it. The exact comparison
 * catches a needless backslash that would still render right; the reading catches an expected
 * string that a parser would take differently. Whole lines need two steps in order:
 * BlockMarkerToEscape finds the offset, then AppendEscaped gets it through the context.
 */
#include "markdown/escape.h"

#include <gtest/gtest.h>

#include "markdown/commonmark.h"

namespace tarnwick::markdown {
namespace {

// One line of text inside formatting, on its own (as when the formatting's
// markers are left out): escaped only where it would not read as written,
// and then read as written.
TEST(AppendEscapedTest, ALineOnItsOwn) {
  struct Case {
    std::string line;
    std::string escaped;
  };
  // Some rows sit at a limit: a list number has at most 9 digits and a heading at most 6 number
  // signs, so 11 digits or 7 signs stay bare. In "10) x" the offset is 2, the parenthesis, because
  // a backslash before a digit would show as text.
  const Case cases[] = {
      {"plain words, stay", "plain words, stay"},
      {"a * b ** c", "a * b ** c"},
      {"*a* __b__ ~~c~~", "\\*a\\* \\_\\_b\\_\\_ \\~\\~c\\~\\~"},
      {"snake_case_name", "snake_case_name"},
      {"`x`", "\\`x\\`"},
      {"[a](b) [c]: d", "\\[a](b) \\[c]: d"},
      {"<div> <a@b.c> < 3 <", "\\<div> \\<a@b.c> < 3 <"},
      {"&copy; &#169; & AT&T", "\\&copy; \\&#169; & AT&T"},
      {"\\a \\* \\", "\\a \\\\\\* \\\\"},
      {"> q", "\\> q"},
      {"  - item", "  \\- item"},
      {"10) x", "10\\) x"},
      {"12345678901. x", "12345678901. x"},
      {"###### h", "\\###### h"},
      {"####### h", "####### h"},
      {"#tag", "#tag"},
      {"===", "\\==="},
      {"* * *", "\\* * *"},
      {"~~~ code", "\\~~~ code"},
      {"|--|:-:|", "|\\--|:-:|"},
      {"#tag x_y 10)a", "#tag x_y 10)a"},
  };
  for (const Case& c : cases) {
    std::string out;
    EscapeContext context;
    context.escape_at = BlockMarkerToEscape(c.line);
    AppendEscaped(c.line, context, out);
    EXPECT_EQ(out, c.escaped) << c.line;
    const Reading reading = ReadCommonMark(out);
    // Compared by words because the parser drops the indentation of "  - item".
    EXPECT_EQ(Words(reading.text), Words(c.line)) << out;
    EXPECT_TRUE(reading.elements.empty()) << out;
  }
}

// Beyond a piece's edges anything may follow, so what could start or end
// something there is escaped.
TEST(AppendEscapedTest, EdgesOfAPiece) {
  EscapeContext inner;
  inner.line_start = false;
  inner.line_end = false;
  std::string out;
  AppendEscaped("* x \\ a_ <", inner, out);
  // The asterisk has a blank after it but an unknown character before it, so it cannot count as
  // literal; the backslash before a blank escapes nothing and stays single.
  EXPECT_EQ(out, "\\* x \\ a\\_ \\<");
  out.clear();
  AppendEscaped("wow!", inner, out);
  EXPECT_EQ(out, "wow\\!");
  out.clear();
  AppendEscaped("> 1. x", inner, out);
  // The context's escape_at is still npos, so neither the quote sign nor the list number is
  // treated as starting a block.
  EXPECT_EQ(out, "> 1. x");
  inner.in_link_text = true;
  out.clear();
  AppendEscaped("a [b] c", inner, out);
  EXPECT_EQ(out, "a \\[b\\] c");
}

TEST(AppendLinkDestinationTest, Forms) {
  struct Case {
    std::string url;
    std::string written;
    std::string read = "";  // The url a parser reads, when not `url`.
  };
  const Case cases[] = {
      {"https://example.com/a_b?c=d&e=f#g",
       "https://example.com/a_b?c=d&e=f#g"},
      {"https://w.org/A_(b)", "<https://w.org/A_(b)>"},
      {"a b", "<a b>"},
      {"x<y>\\z&amp;", "<x\\<y\\>\\\\z&amp;amp;>"},
      {"https://e.com/?a=1&amp;b=2", "https://e.com/?a=1&amp;amp;b=2"},
      {"?a&copy;b&c", "?a&amp;copy;b&c"},
      {"a\nb\rc", "<a%0Ab%0Dc>", "a%0Ab%0Dc"},
      {"https://ex.com/~u/`t`", "https://ex.com/~u/%60t%60",
       "https://ex.com/~u/%60t%60"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLinkDestination(c.url, out);
    EXPECT_EQ(out, c.written) << c.url;
    const Reading reading = ReadCommonMark("[t](" + out + ")");
    ASSERT_EQ(reading.elements.size(), 1u) << out;
    EXPECT_EQ(reading.elements[0].type, "link");
    // Line breaks and backticks come back percent-encoded, so those rows give their own read
    // value; an empty one means the url must survive unchanged.
    EXPECT_EQ(reading.elements[0].detail, c.read.empty() ? c.url : c.read);
  }
}

// Any language without blanks, control characters or backticks is kept, and
// read back exactly.
TEST(AppendInfoStringTest, KeptOrDropped) {
  for (const std::string language :
       {"python", "c++", "js;", "\xD1\x8F\xD0\xB7\xD1\x8B\xD0\xBA", "a\\b\\*",
        "x&amp;y", "{.lang}"}) {
    std::string info;
    ASSERT_TRUE(AppendInfoString(language, info)) << language;
    const Reading reading = ReadCommonMark("```" + info + "\nx\n```\n");
    ASSERT_EQ(reading.elements.size(), 1u) << info;
    EXPECT_EQ(reading.elements[0].detail, language) << info;
  }
  for (const std::string language :
       {"two words", "a`b", "tab\tx", "nbsp\xC2\xA0x", "line\nbreak"}) {
    std::string info;
    EXPECT_FALSE(AppendInfoString(language, info)) << language;
    // The whole language is checked before anything is appended, so a bad character in the middle
    // leaves no prefix behind.
    EXPECT_EQ(info, "");
  }
}

}  // namespace
}  // namespace tarnwick::markdown
