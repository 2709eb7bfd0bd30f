#include "text/abbreviate.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::text {
namespace {

TEST(AbbreviateTest, KeepsHeadAndTailWholeCharacters) {
  struct Case {
    std::string in;
    size_t head, tail;
    std::string want;
  };
  const std::string e = "\xc3\xa9";  // é, two bytes
  const Case cases[] = {
      {"", 0, 0, ""},
      {"short", 3, 2, "short"},
      {"abcdefghij", 3, 2, "abc [... 5 bytes cut ...] ij"},
      {"abcdefghij", 0, 0, " [... 10 bytes cut ...] "},
      // A cut inside a character moves out of it: the head ends before it,
      // the tail starts after it.
      {"ab" + e + "cdef" + e + "g", 3, 2, "ab [... 8 bytes cut ...] g"},
      {"ab" + e + "cdef" + e + "g", 4, 3,
       "ab" + e + " [... 4 bytes cut ...] " + e + "g"},
      // Invalid bytes are one byte each.
      {"\xff\xfe\xfd\xfc\xfb\xfa", 2, 1, "\xff\xfe [... 3 bytes cut ...] \xfa"},
      // A truncated sequence in the middle does not swallow the tail.
      {"abc\xe2\x82xyz", 3, 3, "abc [... 2 bytes cut ...] xyz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Abbreviate(c.in, c.head, c.tail), c.want) << c.in;
  }
}

TEST(AbbreviateTest, BoundsAHugeText) {
  const std::string huge(1 << 20, 'x');
  const std::string out = Abbreviate(huge, 300, 100);
  EXPECT_EQ(out, std::string(300, 'x') + " [... 1048176 bytes cut ...] " +
                     std::string(100, 'x'));
}

}  // namespace
}  // namespace tarnwick::text
