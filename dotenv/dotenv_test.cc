/*
 * Checks the .env reader at two levels. The Parse tests run tables of source texts against the
 * expected assignments or the exact error text, including the size bounds on expansion. The Load
 * tests write a real file and look at the process environment afterwards, so their fixture removes
 * both the file and the variables. Error sources carry the word "secret" on lines other than the
 * bad one, which shows whether a message leaks a neighbouring line.
 */
#include "dotenv/dotenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace tarnwick::dotenv {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// `want` is an ordered list, so a case checks the order of the keys as well as their values.
struct ParseCase {
  std::string src;
  Assignments want;
};

TEST(ParseTest, AssignmentsAndValues) {
  // Some results follow from parsing order. In "K= #v" the blanks after the separator are skipped
  // before the value starts, so "#" follows no blank and is kept. In "K=v #x #y" the last "#"
  // after a blank starts the comment, leaving "v #x". A comment line runs to a line feed, so "#
  // K=v\rL=w" is all comment, although a lone CR ends an unquoted value. In double quotes, two
  // backslashes and an n become a backslash and a line feed in the first pass, and the second pass
  // drops the backslash.
  const ParseCase cases[] = {
      // The forms that all assign v to K.
      {"K=v", {{"K", "v"}}},
      {"K = v", {{"K", "v"}}},
      {"K: v", {{"K", "v"}}},
      {"export K=v", {{"K", "v"}}},
      {"export\t K=v", {{"K", "v"}}},
      {"K=v # comment", {{"K", "v"}}},
      {"K=\"v\"", {{"K", "v"}}},
      {"K='v'", {{"K", "v"}}},
      {"K=\"v\" # comment", {{"K", "v"}}},
      {"\t K\t=\tv\t\n", {{"K", "v"}}},
      {"K=\xc2\xa0v\xc2\xa0", {{"K", "v"}}},
      // "export" not followed by a blank begins the key.
      {"export=v", {{"export", "v"}}},
      {"exportK=v", {{"exportK", "v"}}},
      // Blanks inside a key stay; Latin-1 letters pass.
      {"K L=v", {{"K L", "v"}}},
      {"K\xe9=v", {{"K\xe9", "v"}}},
      // Comments and empty values.
      {"", {}},
      {"# only a comment", {}},
      {"  # one\n\n# two\n", {}},
      {"# K=v\rL=w", {}},
      {"K=", {{"K", ""}}},
      {"K=  \nL=w", {{"K", ""}, {"L", "w"}}},
      {"K=v#w", {{"K", "v#w"}}},
      {"K=v #x #y", {{"K", "v #x"}}},
      {"K=#v", {{"K", "#v"}}},
      {"K= #v", {{"K", "#v"}}},
      {"K=v\xc2\xa0#c", {{"K", "v"}}},
      // A key without a separator at the end of the text has no name.
      {"K=v\nL", {{"K", "v"}, {"", "L"}}},
      // Later assignments replace earlier ones in place.
      {"A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      // Quotes and escapes.
      {"K='a\\nb'", {{"K", "a\\nb"}}},
      {"K=\"a\\nb\"", {{"K", "a\nb"}}},
      {"K=\"a\\rb\"", {{"K", "a\rb"}}},
      {"K=\"a\\\\b\\qc\"", {{"K", "a\\bqc"}}},
      {"K=\"\\\\n\"", {{"K", "\n"}}},
      {"K=\"say \\\"hi\\\" now\"", {{"K", "say \"hi\" now"}}},
      {"K=\"\"", {{"K", ""}}},
      {"K=a\\b", {{"K", "a\\b"}}},
      {"K=\"line one\nline two\"\nL=w",
       {{"K", "line one\nline two"}, {"L", "w"}}},
      {"K='a\nb'", {{"K", "a\nb"}}},
      {"K=\"v\" L=w", {{"K", "v"}, {"L", "w"}}},
      // Expansion from earlier assignments of the same text.
      {"K=v\nL=$K:80", {{"K", "v"}, {"L", "v:80"}}},
      {"K=v\nL=${K}:80", {{"K", "v"}, {"L", "v:80"}}},
      {"K=v\nL=\"$K:80\"", {{"K", "v"}, {"L", "v:80"}}},
      {"L=$K:80\nK=v", {{"L", ":80"}, {"K", "v"}}},
      {"K=a\nK=$K$K", {{"K", "aa"}}},
      {"K=v\nL='$K'", {{"K", "v"}, {"L", "$K"}}},
      {"K=v\nL=\\$K", {{"K", "v"}, {"L", "$K"}}},
      {"K=v\nL=\"\\$K\"", {{"K", "v"}, {"L", "$K"}}},
      {"K=v\nL=${K", {{"K", "v"}, {"L", "v"}}},
      {"K=v\nL=$K}", {{"K", "v"}, {"L", "v"}}},
      {"k=v\nL=$k", {{"k", "v"}, {"L", "$k"}}},
      {"L=$(date)", {{"L", "$(date)"}}},
      {"L=${}", {{"L", "${}"}}},
      {"L=a$", {{"L", "a$"}}},
      // CR LF reads as LF; a lone CR ends an unquoted value.
      {"K=v\r\nL=\"a\r\nb\"\r\n", {{"K", "v"}, {"L", "a\nb"}}},
      {"K=v # c\r\nL=w\r\n", {{"K", "v"}, {"L", "w"}}},
      {"K=v\rL=w", {{"K", "v"}, {"L", "w"}}},
  };
  for (const ParseCase& c : cases) {
    auto got = Parse(c.src);
    // Has to be fatal, since *got below needs a value; a plain mismatch lets the remaining cases
    // run.
    ASSERT_TRUE(got.has_value()) << c.src << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.src;
  }
}

TEST(ParseTest, NeverConsultsTheEnvironment) {
  ASSERT_EQ(setenv("TARNWICK_DOTENV_ONLY_IN_ENV", "env", 1), 0);
  auto got = Parse("L=$TARNWICK_DOTENV_ONLY_IN_ENV:80");
  // Unset before the assertions, so a failing one cannot leave the variable behind for later
  // tests.
  unsetenv("TARNWICK_DOTENV_ONLY_IN_ENV");
  ASSERT_TRUE(got.has_value());
  // An unassigned name expands to nothing, which leaves just ":80".
  EXPECT_EQ(*got, (Assignments{{"L", ":80"}}));
}

struct ErrorCase {
  std::string src;
  std::string want;
};

TEST(ParseTest, ErrorTexts) {
  // A message quotes from the key's start through the line end, so "MY-KEY=v\r" stops at the CR,
  // before the token. After a closing quote a new statement begins, so in K="v"x the key is "x"
  // and the line feed is the unexpected character. Byte 0xD7 is shown as its Latin-1 character, C3
  // 97 in UTF-8, while the quoted line shows the raw byte escaped. A backslash before a quote
  // keeps it from closing the value, so K="a\" is unterminated.
  const ErrorCase cases[] = {
      {"FOO\nBOT_TOKEN=123:secret\n",
       "unexpected character \"\\n\" in variable name near \"FOO\\n\""},
      {"FOO\r\nBOT_TOKEN=123:secret\r\n",
       "unexpected character \"\\n\" in variable name near \"FOO\\n\""},
      {"K=v\nMY-KEY=v\nBOT_TOKEN=123:secret",
       "unexpected character \"-\" in variable name near \"MY-KEY=v\\n\""},
      {"MY-KEY=v",
       "unexpected character \"-\" in variable name near \"MY-KEY=v\""},
      {"MY-KEY=v\rBOT_TOKEN=123:secret",
       "unexpected character \"-\" in variable name near \"MY-KEY=v\\r\""},
      {"export K+L=v\n",
       "unexpected character \"+\" in variable name near \"K+L=v\\n\""},
      {"K\xd7=v\n",
       "unexpected character \"\xc3\x97\" in variable name near "
       "\"K\\xd7=v\\n\""},
      {"K=\"v\"x\nBOT_TOKEN=123:secret",
       "unexpected character \"\\n\" in variable name near \"x\\n\""},
      {"K=\"abc\nBOT_TOKEN=123:secret\n", "unterminated quoted value \"abc"},
      {"K='abc", "unterminated quoted value 'abc"},
      {"K=\"a\\\"\n", "unterminated quoted value \"a\\\""},
      {"export ", "zero length string"},
      {"K=v\nexport \t", "zero length string"},
  };
  for (const ErrorCase& c : cases) {
    auto got = Parse(c.src);
    ASSERT_FALSE(got.has_value()) << c.src;
    EXPECT_EQ(got.error().text(), c.want) << c.src;
    EXPECT_THAT(got.error().text(), Not(HasSubstr("secret")));
  }
}

// References double a value per line; a few hundred bytes would otherwise
// ask for more memory than any machine has.
std::string Doubling(int lines) {
  std::string src = "A=xxxxxxxx\n";
  // After n such lines A holds 8 * 2^n bytes, so 14 lines reach exactly 128 KiB and the 15th
  // exceeds it.
  for (int i = 0; i < lines; ++i) src += "A=$A$A\n";
  return src;
}

TEST(ParseTest, ExpansionIsBounded) {
  // Exactly the bound for one value, which is still accepted because the limit is checked with
  // ">".
  const std::string big(128 * 1024, 'x');
  // Two different checks are reached here. Expansion gives up before appending a copy that would
  // pass the bound, as with "$A$A", while a single-quoted value is never expanded and is measured
  // once it has been read.
  const ErrorCase cases[] = {
      {Doubling(64), "value of \"A\" is longer than 131072 bytes"},
      {"A=" + big + "\nB=\"$A$A\"\n",
       "value of \"B\" is longer than 131072 bytes"},
      {"A='" + big + "x'\n", "value of \"A\" is longer than 131072 bytes"},
      // Values just within the bound, but too many of them.
      {[&] {
         std::string src = "A=" + big + "\n";
         // Replaced values count towards the total. A and seven copies in B make 8 * 131072 =
         // 1048576 bytes, exactly the bound, and the eighth copy goes over.
         for (int i = 0; i < 8; ++i) src += "B=$A\n";
         return src;
       }(),
       "values are longer than 1048576 bytes in all"},
  };
  for (const ErrorCase& c : cases) {
    auto got = Parse(c.src);
    ASSERT_FALSE(got.has_value()) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
  // Up to the bound, doubling works as written.
  auto got = Parse(Doubling(14));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  // The repeated assignments replace A in place, so the final value is in the first entry. All the
  // intermediate values add up to 262136 bytes, well under the total bound.
  EXPECT_EQ(got->at(0).second, std::string(128 * 1024, 'x'));
}

// Load against files in a private temporary directory, by absolute path.
class LoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "dotenv_test.XXXXXX")
            .string();
    // mkdtemp overwrites the X's in place, so `pattern` must be writable and holds the real
    // directory name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/.env";
  }

  void TearDown() override {
    std::filesystem::remove_all(dir_);
    // Load sets variables in this process, and one left over would take precedence over the next
    // test's file.
    for (const char* name : kNames) unsetenv(name);
  }

  void Write(const std::string& content) {
    // Binary mode keeps line endings as given, and the temporary stream is closed, and so flushed,
    // before Load opens the file.
    std::ofstream(path_, std::ios::binary) << content;
  }

  static std::string Get(const char* name) {
    const char* value = getenv(name);
    // The marker keeps an absent variable apart from one that is set but empty.
    return value == nullptr ? "<unset>" : value;
  }

  // TearDown clears just these names, so a test that sets another variable must add it here.
  static constexpr const char* kNames[] = {
      "TARNWICK_DOTENV_A", "TARNWICK_DOTENV_B", "TARNWICK_DOTENV_C"};
  std::string dir_;
  std::string path_;
};

TEST_F(LoadTest, MissingFile) {
  auto got = Load(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "open " + path_ + ": no such file or directory");
}

TEST_F(LoadTest, OversizedFile) {
  // The "#" run alone is exactly 1 MiB, which is allowed; the bytes after it push the file over.
  // Without the bound this would be a comment followed by a valid assignment.
  Write(std::string(1024 * 1024, '#') + "\nTARNWICK_DOTENV_A=1\n");
  auto got = Load(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "read " + path_ + ": file is larger than 1048576 bytes");
  EXPECT_EQ(Get("TARNWICK_DOTENV_A"), "<unset>");
}

TEST_F(LoadTest, Directory) {
  // A directory can be opened read-only, so the failure comes from the read and the message says
  // "read".
  ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
  auto got = Load(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(), "read " + path_ + ": is a directory");
}

TEST_F(LoadTest, EnvironmentTakesPrecedence) {
  ASSERT_EQ(setenv("TARNWICK_DOTENV_A", "from env", 1), 0);
  ASSERT_EQ(setenv("TARNWICK_DOTENV_B", "", 1), 0);
  // C expands to the file's own value of A, "from file", even though the environment's A is kept.
  // The last line has no separator and yields an empty key, which Load skips without failing.
  Write(
      "TARNWICK_DOTENV_A=from file\n"
      "TARNWICK_DOTENV_B=from file\n"
      "TARNWICK_DOTENV_C=$TARNWICK_DOTENV_A\n"
      "NO_SEPARATOR_AT_END");
  ASSERT_TRUE(Load(path_).has_value());
  EXPECT_EQ(Get("TARNWICK_DOTENV_A"), "from env");
  EXPECT_EQ(Get("TARNWICK_DOTENV_B"), "");
  EXPECT_EQ(Get("TARNWICK_DOTENV_C"), "from file");
}

TEST_F(LoadTest, NothingAppliedOnSyntaxError) {
  // The good line comes first on purpose: parsing finishes before the first setenv, so an error
  // further down still leaves C unset.
  Write("TARNWICK_DOTENV_C=set\nBAD-KEY=1\n");
  auto got = Load(path_);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text(),
            "unexpected character \"-\" in variable name near "
            "\"BAD-KEY=1\\n\"");
  EXPECT_EQ(Get("TARNWICK_DOTENV_C"), "<unset>");
}

TEST_F(LoadTest, EmptyFileSetsNothing) {
  Write("");
  // An empty file is a success with no assignments, unlike a missing one, which is an error.
  EXPECT_TRUE(Load(path_).has_value());
  EXPECT_EQ(Get("TARNWICK_DOTENV_C"), "<unset>");
}

}  // namespace
}  // namespace tarnwick::dotenv
