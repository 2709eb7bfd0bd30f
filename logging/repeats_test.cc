#include "logging/repeats.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace tarnwick::logging {
namespace {

using std::chrono::seconds;

// The lines written to `file`, without their time stamps.
std::vector<std::string> Lines(FILE* file) {
  std::rewind(file);
  std::vector<std::string> lines;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, file) != nullptr) {
    std::string line(buf);
    line.pop_back();
    lines.push_back(std::regex_replace(
        line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"), ""));
  }
  return lines;
}

// 2,000 failures over five minutes make one line at the start, one a minute
// with the count since the last, and one when a success ends them; a new
// error text is logged at once.
TEST(RepeatsTest, ARunOfOneErrorIsLoggedOnceAMinuteAndWhenItEnds) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Logger log(fileno(file));
  Repeats::Clock::time_point now{};
  Repeats repeats("failed to save memo record", "memo records saved again", log,
                  [&] { return now; });
  for (int i = 0; i < 2000; ++i) {
    repeats.Failed("database or disk is full");
    now += std::chrono::milliseconds(150);
  }
  repeats.Failed("disk I/O error");
  repeats.Succeeded();
  repeats.Succeeded();
  repeats.Failed("database or disk is full");
  const std::string full =
      "ERROR failed to save memo record err=\"database or disk is full\"";
  EXPECT_EQ(Lines(file),
            (std::vector<std::string>{
                full, full + " repeated=400", full + " repeated=400",
                full + " repeated=400", full + " repeated=400",
                "ERROR failed to save memo record err=\"disk I/O error\"",
                "INFO memo records saved again failures=1", full}));
  std::fclose(file);
}

}  // namespace
}  // namespace tarnwick::logging
