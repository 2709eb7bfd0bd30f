#include "state/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::state {
namespace {

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The published SHA-256 test vectors, and bytes a text may hold: a digest
// is of every byte, NUL and invalid UTF-8 included.
TEST(ContentDigestTest, IsTheSha256OfEveryByte) {
  EXPECT_EQ(Hex(ContentDigest("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(ContentDigest("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ContentDigest(std::string(100000, 'x')).size(), kDigestSize);
  EXPECT_NE(ContentDigest(std::string("a\0b", 3)),
            ContentDigest(std::string("a\0c", 3)));
  EXPECT_NE(ContentDigest("memo"), ContentDigest("memo "));
}

}  // namespace
}  // namespace tarnwick::state
