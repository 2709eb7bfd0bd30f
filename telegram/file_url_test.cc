/*
 * Compares whole URLs, and the token form alone, with exact expected strings.
 */
#include "telegram/file_url.h"

#include <gtest/gtest.h>

namespace tarnwick::telegram {
namespace {

TEST(FileUrlTest, TokenAndPathCannotLeaveTheirSegments) {
  struct Case {
    std::string token;
    std::string path;
    std::string url;
  };
  // A "/" turns into %2F in the token but stays in the path. The last row holds a two-byte UTF-8
  // character and control bytes, each escaped separately.
  const Case cases[] = {
      {"123:AA-b_c", "photos/file_1.jpg",
       "https://h/file/bot123:AA-b_c/photos/file_1.jpg"},
      {"1:a#b?c", "d/e f.pdf", "https://h/file/bot1:a%23b%3Fc/d/e%20f.pdf"},
      {"1:x/../y", "a?b#c", "https://h/file/bot1:x%2F..%2Fy/a%3Fb%23c"},
      {"1:%41", "%2e%2e/x", "https://h/file/bot1:%2541/%252e%252e/x"},
      {"1:\xc3\xa9", "\n/\x7f", "https://h/file/bot1:%C3%A9/%0A/%7F"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileUrl("https://h", c.token, c.path), c.url) << c.token;
  }
  EXPECT_EQ(FileUrlToken("1:a b"), "1:a%20b");
}

}  // namespace
}  // namespace tarnwick::telegram
