/*
 * Checks getConfigFromEnv from the outside: a test writes a .env file, sets or unsets environment
 * variables, calls the function and compares the Config or the whole error text. Loading .env puts
 * its values into the process environment, where they win over any .env written later. State
 * therefore passes from one call to the next, and the table-driven tests unset the variables they
 * vary before each case. The fixture gives each test its own working directory, because .env and
 * relative paths are looked up there. Failures that end the process are checked with death tests.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory with neither variable set.
class ConfigTest : public ::testing::Test {
 protected:
  // mkdtemp writes the generated name into its argument, so the template is a local array and not
  // a literal. The old directory is noted before the change so that TearDown can return to it.
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_ = fs::current_path();
    fs::current_path(dir_);
    UnsetAll();
  }
  // Leaves the directory before deleting it; otherwise the process would stand in a removed
  // directory and the next SetUp could not read its current path.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    UnsetAll();
  }
  // Needed after a test as well as before it, since values that a load took from .env stay in the
  // process environment.
  static void UnsetAll() {
    for (const char* name :
         {"SERVER_ADDR", "BOT_TOKEN", "BINDINGS_DB", "TELEGRAM_API_URL",
          "TELEGRAM_FILES_DIR", "ATTACHMENTS_MAX_MB", "ATTACHMENTS", "MARKDOWN",
          "EDITS", "OUTBOX"}) {
      unsetenv(name);
    }
  }
  // Replaces the whole file. The temporary stream is destroyed at the end of the statement, so the
  // text is written out and closed before getConfigFromEnv reads it.
  void WriteEnv(const std::string& text) { std::ofstream(".env") << text; }

  fs::path dir_, old_;
};

TEST_F(ConfigTest, FileValuesFillTheConfigAndTheEnvironmentWins) {
  WriteEnv("SERVER_ADDR=file:1\nBOT_TOKEN=from-file\n");
  setenv("SERVER_ADDR", "env:2", 1);
  Result<Config> config = getConfigFromEnv();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->ServerAddr, "env:2");
  EXPECT_EQ(config->BotToken, "from-file");
}

// A file of comments alone loads without error, so the failure comes from binding. Both missing
// names are reported in one message, in the order in which getConfigFromEnv lists them.
TEST_F(ConfigTest, MissingVariablesAreJoinedAndWrapped) {
  WriteEnv("# nothing here\n");
  Result<Config> config = getConfigFromEnv();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text(),
            "invalid configuration: required environment variable "
            "\"SERVER_ADDR\" is not set. required environment variable "
            "\"BOT_TOKEN\" is not set");
}

// A required variable must be set but may be empty: "SERVER_ADDR=" puts an empty string into the
// environment, which counts as present.
TEST_F(ConfigTest, EmptyValuesAreAllowed) {
  WriteEnv("SERVER_ADDR=\nBOT_TOKEN=\n");
  Result<Config> config = getConfigFromEnv();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->ServerAddr, "");
  EXPECT_EQ(config->BotToken, "");
}

TEST_F(ConfigTest, BindingsDatabaseIsOptional) {
  WriteEnv("SERVER_ADDR=x:1\nBOT_TOKEN=y\n");
  Result<Config> config = getConfigFromEnv();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->BindingsDB, "");
  // No unsetenv is needed here: the first load set only the two required variables, so BINDINGS_DB
  // is still absent and this file can supply it. The relative path is expected back as written.
  WriteEnv("SERVER_ADDR=x:1\nBOT_TOKEN=y\nBINDINGS_DB=state/bindings.db\n");
  config = getConfigFromEnv();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->BindingsDB, "state/bindings.db");
}

// ATTACHMENTS is a switch: off by default, and a value that is neither on nor
// off is a configuration error rather than a guess.
TEST_F(ConfigTest, AttachmentsSwitch) {
  struct Case {
    std::string line;        // the .env line, empty for none
    std::optional<bool> on;  // nothing: refused
  };
  // Only the exact lower-case words and single digits count. The quotes in the " true" case keep
  // its leading blank, which the parser would trim from an unquoted value.
  const Case cases[] = {
      {"", false},
      {"ATTACHMENTS=", false},
      {"ATTACHMENTS=false", false},
      {"ATTACHMENTS=0", false},
      {"ATTACHMENTS=true", true},
      {"ATTACHMENTS=1", true},
      {"ATTACHMENTS=yes", std::nullopt},
      {"ATTACHMENTS=TRUE", std::nullopt},
      {"ATTACHMENTS=\" true\"", std::nullopt},
      {"ATTACHMENTS=2", std::nullopt},
  };
  for (const Case& c : cases) {
    unsetenv("ATTACHMENTS");  // .env does not override the environment
    WriteEnv("SERVER_ADDR=a:1\nBOT_TOKEN=t\n" + c.line + "\n");
    Result<Config> config = getConfigFromEnv();
    if (c.on) {
      ASSERT_TRUE(config.has_value())
          << c.line << ": " << config.error().text();
      EXPECT_EQ(config->Attachments, *c.on) << c.line;
    } else {
      ASSERT_FALSE(config.has_value()) << c.line;
      // Only the start is compared, as the text goes on with the refused value, which differs from
      // case to case.
      EXPECT_TRUE(config.error().text().starts_with(
          "invalid configuration: environment variable \"ATTACHMENTS\" must "
          "be true, false, 1 or 0, not \""))
          << config.error().text();
    }
  }
  // Missing required variables are still reported first.
  unsetenv("SERVER_ADDR");
  unsetenv("BOT_TOKEN");
  unsetenv("ATTACHMENTS");
  // This file has two faults, a bad switch and no required variables. Binding fails before the
  // switches are parsed, so only the missing variables are reported.
  WriteEnv("ATTACHMENTS=yes\n");
  Result<Config> config = getConfigFromEnv();
  ASSERT_FALSE(config.has_value());
  EXPECT_TRUE(config.error().text().starts_with(
      "invalid configuration: required environment variable"))
      << config.error().text();
}

// MARKDOWN, EDITS and COMMENTS take the values ATTACHMENTS takes, each on
// its own: one switch set leaves the others off.
TEST_F(ConfigTest, MarkdownEditsAndCommentsSwitches) {
  struct Case {
    std::string line;  // the .env lines
    // Markdown, edits, comments; nothing for all: refused.
    std::optional<std::array<bool, 3>> on;
    // Empty means the case is accepted, and only then is `on` read.
    std::string refused;  // the variable the error names
  };
  using On = std::array<bool, 3>;
  // The switches are parsed in a fixed order and the first bad one ends the call, so each refused
  // case holds one bad value. Pairs such as EDITS=1 with COMMENTS=2 show that a valid switch does
  // not hide a bad one after it.
  const Case cases[] = {
      {"", On{false, false, false}, ""},
      {"MARKDOWN=\nEDITS=\nCOMMENTS=", On{false, false, false}, ""},
      {"MARKDOWN=false\nEDITS=0\nCOMMENTS=false", On{false, false, false}, ""},
      {"MARKDOWN=true", On{true, false, false}, ""},
      {"MARKDOWN=1", On{true, false, false}, ""},
      {"EDITS=true", On{false, true, false}, ""},
      {"EDITS=1", On{false, true, false}, ""},
      {"COMMENTS=true", On{false, false, true}, ""},
      {"COMMENTS=1", On{false, false, true}, ""},
      {"MARKDOWN=1\nEDITS=true\nATTACHMENTS=0", On{true, true, false}, ""},
      {"MARKDOWN=on", std::nullopt, "MARKDOWN"},
      {"MARKDOWN=True", std::nullopt, "MARKDOWN"},
      {"MARKDOWN=\"1 \"", std::nullopt, "MARKDOWN"},
      {"EDITS=yes", std::nullopt, "EDITS"},
      {"EDITS=-1", std::nullopt, "EDITS"},
      {"MARKDOWN=true\nEDITS=\" true\"", std::nullopt, "EDITS"},
      {"ATTACHMENTS=1\nMARKDOWN=x", std::nullopt, "MARKDOWN"},
      {"COMMENTS=replies", std::nullopt, "COMMENTS"},
      {"EDITS=1\nCOMMENTS=2", std::nullopt, "COMMENTS"},
  };
  for (const Case& c : cases) {
    // .env does not override the environment.
    for (const char* name : {"MARKDOWN", "EDITS", "COMMENTS", "ATTACHMENTS"}) {
      unsetenv(name);
    }
    WriteEnv("SERVER_ADDR=a:1\nBOT_TOKEN=t\n" + c.line + "\n");
    Result<Config> config = getConfigFromEnv();
    if (c.refused.empty()) {
      ASSERT_TRUE(config.has_value())
          << c.line << ": " << config.error().text();
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ((On{config->Markdown, config->Edits, config->Comments}), *c.on)
          << c.line;
    } else {
      ASSERT_FALSE(config.has_value()) << c.line;
      EXPECT_TRUE(config.error().text().starts_with(
          "invalid configuration: environment variable \"" + c.refused +
          "\" must be true, false, 1 or 0, not \""))
          << c.line << ": " << config.error().text();
    }
  }
  // The last case leaves COMMENTS=2 in the environment, which would make a later getConfigFromEnv
  // call in this process fail.
  for (const char* name : {"MARKDOWN", "EDITS", "COMMENTS", "ATTACHMENTS"}) {
    unsetenv(name);
  }
}

// OUTBOX is a switch too, and keeps what waits in BINDINGS_DB's file: on
// without one, it is refused.
TEST_F(ConfigTest, OutboxNeedsTheStateFile) {
  struct Case {
    std::string lines;
    std::optional<bool> outbox;  // nothing: refused
    std::string error = "";
  };
  // "BINDINGS_DB=" is set but empty, and is refused just as a missing one is.
  const Case cases[] = {
      {"", false},
      {"OUTBOX=", false},
      {"OUTBOX=0", false},
      {"OUTBOX=false", false},
      {"OUTBOX=true\nBINDINGS_DB=/tmp/x.db", true},
      {"OUTBOX=1\nBINDINGS_DB=/tmp/x.db", true},
      {"OUTBOX=true", std::nullopt,
       "invalid configuration: OUTBOX needs BINDINGS_DB, the file where "
       "updates wait"},
      {"OUTBOX=1\nBINDINGS_DB=", std::nullopt,
       "invalid configuration: OUTBOX needs BINDINGS_DB, the file where "
       "updates wait"},
      {"OUTBOX=yes\nBINDINGS_DB=/tmp/x.db", std::nullopt,
       "invalid configuration: environment variable \"OUTBOX\" must be true, "
       "false, 1 or 0, not \"yes\""},
  };
  for (const Case& c : cases) {
    unsetenv("OUTBOX");
    // A path left by an earlier case would satisfy the cases that expect OUTBOX to be refused for
    // want of one.
    unsetenv("BINDINGS_DB");
    WriteEnv("SERVER_ADDR=a:1\nBOT_TOKEN=t\n" + c.lines + "\n");
    Result<Config> config = getConfigFromEnv();
    if (c.outbox) {
      ASSERT_TRUE(config.has_value())
          << c.lines << ": " << config.error().text();
      EXPECT_EQ(config->Outbox, *c.outbox) << c.lines;
    } else {
      ASSERT_FALSE(config.has_value()) << c.lines;
      EXPECT_EQ(config.error().text(), c.error) << c.lines;
    }
  }
}

TEST_F(ConfigTest, ALocalBotApiServersDirectoryAndTheSizeLimit) {
  fs::create_directories("srv/api");
  fs::create_directory_symlink("srv/api", "api-link");
  std::ofstream("plain-file") << "x";
  // Taken after the directory exists, as canonical fails on a missing path. It also resolves links
  // above the test's directory, so the comparison holds where /tmp is itself a link.
  const std::string canonical = fs::canonical("srv/api").string();
  const std::string invalid = "invalid configuration: ";
  const std::string mb_error =
      invalid +
      "environment variable \"ATTACHMENTS_MAX_MB\" must be a whole number of "
      "megabytes from 1 to 2000, not ";
  struct Case {
    std::string lines;
    std::string files_dir = "";
    int max_mb = 20;
    std::string error = "";  // Refused with this text when not empty.
  };
  // "missing" cannot be resolved, so its error ends with the system's reason; "plain-file"
  // resolves but is no directory, so no reason follows. 2001 has the four digits allowed and fails
  // on range, while 0000000000020 is refused for its length although its value would be 20.
  const Case cases[] = {
      {""},
      {"ATTACHMENTS=true\nTELEGRAM_FILES_DIR=srv/api", canonical},
      {"ATTACHMENTS=true\nTELEGRAM_FILES_DIR=api-link/", canonical},
      {"ATTACHMENTS_MAX_MB=2000", "", 2000},
      {"ATTACHMENTS_MAX_MB=1", "", 1},
      {"TELEGRAM_FILES_DIR=srv/api", "", 20,
       invalid + "TELEGRAM_FILES_DIR needs ATTACHMENTS, which saves the files "
                 "read from it"},
      {"ATTACHMENTS=1\nTELEGRAM_FILES_DIR=missing", "", 20,
       invalid + "TELEGRAM_FILES_DIR \"missing\" is not a directory the bot "
                 "can reach: no such file or directory"},
      {"ATTACHMENTS=1\nTELEGRAM_FILES_DIR=plain-file", "", 20,
       invalid + "TELEGRAM_FILES_DIR \"plain-file\" is not a directory the "
                 "bot can reach"},
      {"ATTACHMENTS_MAX_MB=0", "", 20, mb_error + "\"0\""},
      {"ATTACHMENTS_MAX_MB=2001", "", 20, mb_error + "\"2001\""},
      {"ATTACHMENTS_MAX_MB=20.5", "", 20, mb_error + "\"20.5\""},
      {"ATTACHMENTS_MAX_MB=-1", "", 20, mb_error + "\"-1\""},
      {"ATTACHMENTS_MAX_MB=0000000000020", "", 20,
       mb_error + "\"0000000000020\""},
  };
  for (const Case& c : cases) {
    UnsetAll();
    WriteEnv("SERVER_ADDR=a:1\nBOT_TOKEN=t\n" + c.lines + "\n");
    Result<Config> config = getConfigFromEnv();
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value())
          << c.lines << ": " << config.error().text();
      EXPECT_EQ(config->TelegramFilesDir, c.files_dir) << c.lines;
      EXPECT_EQ(config->AttachmentsMaxMb, c.max_mb) << c.lines;
    } else {
      ASSERT_FALSE(config.has_value()) << c.lines;
      EXPECT_EQ(config.error().text(), c.error) << c.lines;
    }
  }
}

TEST_F(ConfigTest, AnUnloadableFileStopsTheProcessWithStatus2) {
  // With both required variables already set, the exits below can come only from the file: a
  // complete environment does not make .env optional.
  setenv("SERVER_ADDR", "x:1", 1);
  setenv("BOT_TOKEN", "y", 1);
  // The call runs in a child process, so the exit does not end the test. The pattern is matched
  // against what the child wrote to stderr.
  EXPECT_EXIT(getConfigFromEnv(), ::testing::ExitedWithCode(2),
              "^panic: open \\.env: no such file or directory \\(looked in "
              "\".*\": copy \\.env\\.example to \\.env there and set "
              "SERVER_ADDR and BOT_TOKEN\\)\n");
  // A directory can be opened for reading but not read, so the message names "read". It has no
  // hint about where to put the file, because something called .env exists.
  fs::create_directory(".env");
  EXPECT_EXIT(getConfigFromEnv(), ::testing::ExitedWithCode(2),
              "^panic: read \\.env: is a directory\n");
  fs::remove(".env");
  // The quoted excerpt stops at the end of the offending line, so the token on the next line does
  // not appear in the message.
  WriteEnv("A=1\nBAD-KEY=2\nBOT_TOKEN=secret-token\n");
  EXPECT_EXIT(getConfigFromEnv(), ::testing::ExitedWithCode(2),
              "^panic: unexpected character \"-\" in variable name near "
              "\"BAD-KEY=2\\\\n\"\n");
  std::string doubling = "A=xxxxxxxx\n";
  // Each line doubles A, starting from 8 bytes. The 14th gives 8 * 2^14 = 131072 bytes, exactly
  // the limit and still accepted; the 15th is refused while its second $A is expanded. All values
  // together are then about 256 KiB, so the limit on one value is met before the 1 MiB limit on
  // their sum.
  for (int i = 0; i < 40; ++i) doubling += "A=$A$A\n";
  WriteEnv(doubling);
  EXPECT_EXIT(getConfigFromEnv(), ::testing::ExitedWithCode(2),
              "^panic: value of \"A\" is longer than 131072 bytes\n");
}

}  // namespace
}  // namespace tarnwick
