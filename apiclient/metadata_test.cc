/*
 * Checks the byte test and AddTextMetadata against one table, so that the two cannot disagree on
 * which values may be sent.
 */
#include "apiclient/metadata.h"

#include <gtest/gtest.h>

#include <string>

namespace tarnwick::apiclient {
namespace {

TEST(TextMetadataTest, PrintableAsciiOnly) {
  struct Case {
    std::string value;
    bool ok;
  };
  // The value with a zero byte gives its length, 7 + 1 + 3 = 11, because a string built from the
  // bare literal would end at the zero and pass as "Bearer ". The non-ASCII letters fail through
  // their encoded bytes, which lie above 0x7e.
  const Case cases[] = {
      {"", true},
      {"Bearer tok-alice", true},
      {"Bearer  two words ~!@#$%^&*()", true},
      {std::string("Bearer \x7f"), false},
      {"Bearer tok\t", false},
      {"Bearer tok\n", false},
      {"Bearer tok\r\n", false},
      {std::string("Bearer \0tok", 11), false},
      {"Bearer t\u00f6k", false},
      {"Bearer \U0001F600", false},
      {"Bearer \xff", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsTextMetadataValue(c.value), c.ok)
        << testing::PrintToString(c.value);
    grpc::ClientContext context;
    Result<void> added = AddTextMetadata(context, "authorization", c.value);
    EXPECT_EQ(added.has_value(), c.ok) << testing::PrintToString(c.value);
    if (!added) {
      EXPECT_EQ(added.error().text(),
                "metadata value of authorization holds a byte that cannot be "
                "sent");
    }
  }
}

}  // namespace
}  // namespace tarnwick::apiclient
