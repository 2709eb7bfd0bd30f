/*
 * Checks the URL builders case by case: the token's escaping on its own, then whole URLs, then the
 * paths that FileUrl refuses. The tests are tables of input and wanted output, walked by one loop,
 * with the input streamed into the failure message. The functions are pure, so the cases share no
 * state and their order does not matter.
 */
#include "telegram/bot_url.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::telegram {
namespace {

TEST(BotUrlTest, EncodeToken) {
  struct Case {
    std::string token;
    std::string want;
  };
  // The case with a NUL gives its length, 5, because a string built from the bare literal would
  // stop at the NUL and test only "1:". The "%41" case shows that a token is never taken as
  // already escaped: its "%" becomes "%25".
  const Case cases[] = {
      {"123456:ABC-def_GHI.~", "123456:ABC-def_GHI.~"},
      {"", ""},
      {"1:a#b", "1:a%23b"},
      {"1:a?b=c&d", "1:a%3Fb%3Dc%26d"},
      {"1:%41", "1:%2541"},
      {"1:/../x", "1:%2F..%2Fx"},
      {"1:a b\t\r\n", "1:a%20b%09%0D%0A"},
      {"1:+,;=!$'()*@[]", "1:%2B%2C%3B%3D%21%24%27%28%29%2A%40%5B%5D"},
      {std::string("1:\0\x7f\xff", 5), "1:%00%7F%FF"},
      {"1:\xc3\xbc", "1:%C3%BC"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeToken(c.token), c.want) << c.token;
  }
}

TEST(BotUrlTest, MethodUrl) {
  EXPECT_EQ(MethodUrl("https://api.telegram.org", "1:a#b", "getMe"),
            "https://api.telegram.org/bot1:a%23b/getMe");
}

TEST(BotUrlTest, FileUrlKeepsTokenAndPathInTheirSegments) {
  struct Case {
    std::string token;
    std::string path;
    std::string url;
  };
  // A "/" is treated differently on the two sides: in the token "1:x/../y" it becomes "%2F", so
  // the token stays one segment, while in the path it remains a separator.
  const Case cases[] = {
      {"123:AA-b_c", "photos/file_1.jpg",
       "https://h/file/bot123:AA-b_c/photos/file_1.jpg"},
      {"1:a#b?c", "d/e f.pdf", "https://h/file/bot1:a%23b%3Fc/d/e%20f.pdf"},
      {"1:x/../y", "a?b#c", "https://h/file/bot1:x%2F..%2Fy/a%3Fb%23c"},
      {"1:%41", "%41/x", "https://h/file/bot1:%2541/%2541/x"},
      {"1:\xc3\xa9", "\xc3\xa9/~", "https://h/file/bot1:%C3%A9/%C3%A9/~"},
      {"1:a b", "x:y", "https://h/file/bot1:a%20b/x%3Ay"},
      // Dots inside a segment are no dot segment.
      {"1:a", "a/.x/...", "https://h/file/bot1:a/a/.x/..."},
      {"1:a", "a/x..", "https://h/file/bot1:a/a/x.."},
  };
  for (const Case& c : cases) {
    Result<std::string> url = FileUrl("https://h", c.token, c.path);
    // An assertion, not an expectation, since the next line reads the value and a failed result
    // has none.
    ASSERT_TRUE(url) << c.path << ": " << url.error().text();
    EXPECT_EQ(*url, c.url) << c.token;
  }
}

TEST(BotUrlTest, FileUrlRefusesPathsThatLeaveTheFileDirectory) {
  struct Case {
    std::string path;
    std::string why;
  };
  // The reason is compared too, which pins the order of the checks: "//evil/x" counts as absolute
  // before its empty segment is seen. "%252e%252e" takes two decoding passes, to "%2e%2e" and then
  // to "..", before it shows as a dot segment.
  const Case cases[] = {
      {"", "an empty path"},
      {"/x/y.jpg", "an absolute path"},
      {"//evil/x", "an absolute path"},
      {"../../../x/y.jpg", "a dot segment"},
      {"photos/../../bot123/getMe", "a dot segment"},
      {"photos/..", "a dot segment"},
      {"./x", "a dot segment"},
      {"a/./b", "a dot segment"},
      {"a//b", "an empty segment"},
      {"a/", "an empty segment"},
      // Sent as "%252e", these reach a server as the name "%2e"; one that
      // decodes twice would climb.
      {"%2e%2e/x", "a dot segment"},
      {"a/%2E/b", "a dot segment"},
      {"a/.%2e/b", "a dot segment"},
      {"a/%252e%252e/b", "a dot segment"},
      {"..%2fx", "an escaped separator"},
      {"..%5cx", "an escaped separator"},
      {"a%00.jpg", "an escaped separator"},
      {std::string("a\0.jpg", 6), "a control character or backslash"},
      {"..\\x", "a control character or backslash"},
      {"a\n/b", "a control character or backslash"},
      {"a/\x7f", "a control character or backslash"},
      {std::string(4097, 'a'), "a path over 4096 bytes"},
  };
  for (const Case& c : cases) {
    Result<std::string> url = FileUrl("https://h", "1:a", c.path);
    ASSERT_FALSE(url) << c.path << " gave " << *url;
    EXPECT_EQ(url.error().text(), "unsafe file path, " + c.why) << c.path;
  }
  // The limit is inclusive: 4096 bytes pass, and the 4097 in the table do not.
  EXPECT_TRUE(FileUrl("https://h", "1:a", std::string(4096, 'a')));
}

}  // namespace
}  // namespace tarnwick::telegram
