#include "text/json_unicode.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tarnwick::text {
namespace {

// What a strict parser reads from the repaired text: the string it holds, or
// "<no JSON>".
std::string Parsed(std::string_view json) {
  const nlohmann::json doc = nlohmann::json::parse(
      ReplaceInvalidUnicodeInJson(json), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return "<no JSON>";
  return doc.is_string() ? doc.get<std::string>() : doc.dump();
}

TEST(JsonUnicodeTest, BadUnicodeInStringsBecomesTheReplacementCharacter) {
  struct Case {
    std::string json;
    std::string parsed;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      // Well-formed text is untouched.
      {R"("plain")", "plain"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\u00e9\u0000\n\"\\")", std::string("\xC3\xA9\0\n\"\\", 6)},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, no escape
      // Bytes that start no valid UTF-8 sequence, one replacement each.
      {"\"a\xFF"
       "b\"",
       "a" + fffd + "b"},
      {"\"\xC3\"", fffd},                        // truncated
      {"\"\xC0\xAF\"", fffd + fffd},             // overlong
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},  // a surrogate in UTF-8
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},  // past U+10FFFF
      // Escaped surrogates that are no pair.
      {R"("\ud800")", fffd},
      {R"("x\uDBFFy")", "x" + fffd + "y"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      // Keys are strings too; the structure around them is kept.
      {"{\"k\xFF\":[\"\\ud800\",1]}",
       "{\"k" + fffd + "\":[\"" + fffd + "\",1]}"},
      // What is no JSON stays no JSON.
      {"\xFF", "<no JSON>"},
      {R"("\ud80")", "<no JSON>"},
      {R"("\x")", "<no JSON>"},
      {"\"open", "<no JSON>"},
      {"\"\\", "<no JSON>"},
      {"\"\x01\"", "<no JSON>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed(c.json), c.parsed) << c.json;
  }
}

}  // namespace
}  // namespace tarnwick::text
