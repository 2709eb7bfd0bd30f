#include "tests/sandbox/markers.h"

#include <gtest/gtest.h>

namespace tarnwick::sandbox {
namespace {

struct Case {
  const char* line;
  const char* text;
  const char* entities;  // JSON
};

// Offsets count UTF-16 code units: the emoji before an entity is two, the
// accented letter one; unclosed markers stay as typed.
const Case kCases[] = {
    {"plain", "plain", "[]"},
    {"*b* _i_", "b i",
     R"([{"type":"bold","offset":0,"length":1},
         {"type":"italic","offset":2,"length":1}])"},
    {"😀 *é😀*", "😀 é😀", R"([{"type":"bold","offset":3,"length":3}])"},
    {"`*not bold*` [a _b_](https://x.y/?q=1)", "*not bold* a _b_",
     R"([{"type":"code","offset":0,"length":10},
         {"type":"text_link","offset":11,"length":5,"url":"https://x.y/?q=1"}])"},
    {"*_both_*", "both",
     R"([{"type":"italic","offset":0,"length":4},
         {"type":"bold","offset":0,"length":4}])"},
    {"2*3 = 6, snake_case, `, [x](", "2*3 = 6, snake_case, `, [x](", "[]"},
    {"** __ `` [](u)", "** __ `` [](u)", "[]"},
};

TEST(MarkersTest, TurnsMarkersIntoEntities) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const Formatted got = ParseMarkers(c.line);
    EXPECT_EQ(got.text, c.text);
    EXPECT_EQ(got.entities, nlohmann::json::parse(c.entities));
  }
}

}  // namespace
}  // namespace tarnwick::sandbox
