/*
 * Runs tables of inputs through Quote, IsBareValue and Escape and compares the results with
 * literals written out by hand. The two escaping functions are also checked against each other:
 * where an input holds no double quote, Quote must equal Escape's result put in quotes. The last
 * test covers IsBlank, with Quote rendering the input in its failure message.
 */
#include "text/quote.h"

#include <gtest/gtest.h>

#include "text/utf8.h"

namespace tarnwick::text {
namespace {

struct QuoteCase {
  std::string in;
  std::string quoted;
  // Not the same as needing no escape: `back\slash` is escaped by Quote yet counts as bare, while
  // `a b` needs no escape and is not bare.
  bool bare;
};

TEST(QuoteTest, EscapesAndBareness) {
  // The NUL case passes its length, 3, since a string built from the bare literal would end at
  // that first byte. \xed\xa0\x80 has the bit pattern of the surrogate 0xD800, so it is invalid
  // and each byte gets its own \xNN.
  const QuoteCase cases[] = {
      {"plain", "\"plain\"", true},
      {"", "\"\"", false},
      {"a b", "\"a b\"", false},
      {"k=v", "\"k=v\"", false},
      {"say \"hi\"", "\"say \\\"hi\\\"\"", false},
      {"back\\slash", "\"back\\\\slash\"", true},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\"", false},
      {std::string("\x00\x1b\x7f", 3), "\"\\x00\\x1b\\x7f\"", false},
      {"\xff\xfe", "\"\\xff\\xfe\"", false},
      {"caf\xc3", "\"caf\\xc3\"", false},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\"", false},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", true},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\"", true},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", true},
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\"", false},
      {"\xc2\x85", "\"\\u0085\"", false},
      {"zw\xe2\x80\x8b", "\"zw\\u200b\"", false},
      {"\xe2\x80\xa8", "\"\\u2028\"", false},
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\"", false},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.quoted;
    EXPECT_EQ(IsBareValue(c.in), c.bare) << c.quoted;
  }
}

// The escapes of Quote without its quotes: text stays readable as itself,
// and no byte of the result starts a new line or is a control.
TEST(QuoteTest, EscapeKeepsOneLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {R"({"ok":false})", R"({"ok":false})"},
      {"back\\slash", "back\\\\slash"},
      {"line\nforged 2026/01/01 00:00:00 INFO x\r\n",
       "line\\nforged 2026/01/01 00:00:00 INFO x\\r\\n"},
      {std::string("\x00\x1b[31m\x7f", 7), "\\x00\\x1b[31m\\x7f"},
      {"caf\xc3 \xff", "caf\\xc3 \\xff"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xe2\x80\xa8\xc2\x85", "\\u2028\\u0085"},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = Escape(in);
    EXPECT_EQ(got, want) << Quote(in);
    // Escape leaves a double quote alone where Quote puts a backslash before it, so the two agree
    // only without one.
    if (in.find('"') == std::string::npos) {
      EXPECT_EQ(Quote(in), "\"" + got + "\"") << Quote(in);
    }
  }
}

TEST(Utf8Test, BlankMeansOnlyUnicodeWhiteSpace) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\xc2\xa0\xe2\x80\x83\xe3\x80\x80\xc2\x85",
       true},  // NBSP, em, ideographic, NEL
      {" x ", false},
      {"\xe2\x80\x8b", false},  // zero-width space is a format character
      {"\xa0", false},          // a lone byte is no character
  };
  for (const auto& [s, blank] : cases) EXPECT_EQ(IsBlank(s), blank) << Quote(s);
}

}  // namespace
}  // namespace tarnwick::text
