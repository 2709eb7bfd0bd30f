/*
 * Checks the log's format at two levels. The pure functions Timestamp and FormatStructured are
 * compared with exact strings, while a real Logger writes to a temporary file or a pipe whose
 * bytes are read back and split at line ends. The split relies on escaping: a line break inside a
 * logged text must not come out as a real one, or the line counts would be off.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::logging {
namespace {

TEST(LoggerTest, TimestampIsLocalTimeInSlashForm) {
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again by itself, so tzset follows each change of the variable.
  tzset();
  EXPECT_EQ(Timestamp(0), "1970/01/01 00:00:00 ");
  // One second before 2026 in UTC, so a slip in the year, month or day offset would show.
  EXPECT_EQ(Timestamp(1767225599), "2025/12/31 23:59:59 ");
  setenv("TZ", "Asia/Kolkata", 1);  // UTC+05:30, no daylight saving
  tzset();
  EXPECT_EQ(Timestamp(0), "1970/01/01 05:30:00 ");
  // The environment belongs to the whole process; the zone set above must not reach later tests.
  unsetenv("TZ");
  tzset();
}

TEST(LoggerTest, StructuredLineQuotesOnlyWhatCannotStandBare) {
  struct Case {
    std::string value;
    std::string shown;
  };
  // A space, an equals sign, a control character, an invalid byte or an empty value forces quotes.
  // The two bytes of a UTF-8 é do not, whereas 0xff can never occur in UTF-8 and is shown as an
  // escape.
  const Case cases[] = {
      {"empty-token", "empty-token"},
      {"", "\"\""},
      {"empty token", "\"empty token\""},
      {"a=b", "\"a=b\""},
      {"rpc error: code = Unavailable desc = x",
       "\"rpc error: code = Unavailable desc = x\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\t", "\"tab\\t\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        FormatStructured("ERROR", "failed to create memo", {{"err", c.value}}),
        "ERROR failed to create memo err=" + c.shown);
  }
  // Without attributes the line ends right after the message, with no trailing space.
  EXPECT_EQ(FormatStructured("INFO", "tarnwick started", {}),
            "INFO tarnwick started");
}

// Every value is shown as ShowText shows it: cut when long, the registered
// secrets redacted in any spelling, and a short gRPC status text intact.
TEST(LoggerTest, ValuesAreCutAndRedacted) {
  text::Redactor secrets;
  secrets.Add("123456:AAH-leak", "<token>");
  secrets.Add("s3cret", "<password>");
  struct Case {
    std::string value;
    std::string shown;
  };
  // Percent-encoded spellings count as the secret too: %3a and %3A stand for the colon, %63 for
  // the c of s3cret. In the last case 500 bytes keep 300 and 100, so 100 are cut, and the spaces
  // in the mark make the value quoted.
  const Case cases[] = {
      {"rpc error: code = Unavailable desc = connection refused",
       "\"rpc error: code = Unavailable desc = connection refused\""},
      {"GET /bot123456%3aAAH-leak/getFile", "\"GET /bot<token>/getFile\""},
      {"Unsupported proxy syntax in 'http://u:s3%63ret@h:1 '",
       "\"Unsupported proxy syntax in 'http://u:<password>@h:1 '\""},
      {"bot123456%3AAAH-leak", "bot<token>"},
      {std::string(500, 'x'), "\"" + std::string(300, 'x') +
                                  " [... 100 bytes cut ...] " +
                                  std::string(100, 'x') + "\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatStructured("ERROR", "failed to get file",
                               {{"err", c.value}}, secrets),
              "ERROR failed to get file err=" + c.shown);
  }
}

// A 200 kB error page quoted in a line: one line, bounded, with no secret
// from its middle or its edges.
TEST(LoggerTest, HugeQuotedBodyIsOneBoundedLine) {
  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // The logger writes straight to the descriptor, past the buffer of `file`, and does not own it;
  // fclose below closes it.
  Logger logger(fileno(file));
  logger.AddSecret("123456:AAH-leak", "<token>");
  std::string page = "error get file, <html>\r\n";
  while (page.size() < 200000) page += "<p>/bot123456%3AAAH-leak/x\n</p>";
  // Puts a secret into the last 100 bytes, which the cut keeps.
  page += " 123456:AAH-leak";
  logger.Error("failed to get file", {{"err", page}});
  logger.Plain("[TGBOT] [ERROR] ", page);
  std::rewind(file);
  std::string written;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) {
    written.append(buf, n);
  }
  std::fclose(file);
  std::vector<std::string> lines;
  for (size_t at = 0; at < written.size();) {
    const size_t end = written.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(written.substr(at, end - at));
    at = end + 1;
  }
  // One line from Error and one from Plain, although the page holds thousands of line breaks.
  ASSERT_EQ(lines.size(), 2u) << written.substr(0, 200);
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), 1000u) << line;
    EXPECT_NE(line.find(" bytes cut ...] "), std::string::npos) << line;
    EXPECT_EQ(line.find("AAH-leak"), std::string::npos) << line;
    // Looks for the front half of an encoded token, which a cut through the middle of a secret
    // would leave behind.
    EXPECT_EQ(line.find("123456%3"), std::string::npos) << line;
  }
}

// Reads everything written to the pipe's read end until it is closed.
std::string Drain(int fd) {
  // read returns 0 only once every write end is closed, so the caller must close its own before
  // joining the reader.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  return out;
}

TEST(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string written;
  // Reads while the others write: four threads send 50 lines of over 10000 bytes each, about 2 MB,
  // which would fill the pipe and block them for good if nobody drained it.
  std::thread reader([&] { written = Drain(fds[0]); });
  {
    Logger logger(fds[1]);
    // Far above the pipe's atomic size; a message is our own text, so it is
    // never cut.
    const std::string big(10000, 'x');
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (t % 2 == 0) {
            logger.Error(big, {{"err", "m"}});
          } else {
            logger.Plain("[TGBOT] [ERROR] ", "error get updates, x");
          }
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  // Closed only after the writers are joined, as the logger uses this descriptor; the reader ends
  // once it is closed.
  close(fds[1]);
  reader.join();
  close(fds[0]);

  const std::string error_line = "ERROR " + std::string(10000, 'x') + " err=m";
  const std::string plain_line = "[TGBOT] [ERROR] error get updates, x";
  const std::regex stamp_re(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  size_t start = 0;
  int lines = 0;
  while (start < written.size()) {
    const size_t end = written.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = written.substr(start, end - start);
    // The stamp is 20 bytes: 10 of date, 8 of time and two spaces.
    ASSERT_TRUE(std::regex_match(line.substr(0, 20), stamp_re))
        << line.substr(0, 80);
    const std::string body = line.substr(20);
    ASSERT_TRUE(body == error_line || body == plain_line) << body.substr(0, 80);
    start = end + 1;
    ++lines;
  }
  // 8 threads with 50 lines each; a lost line would show only here.
  EXPECT_EQ(lines, 400);
}

}  // namespace
}  // namespace tarnwick::logging
