#include "config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh working directory with neither variable set.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarnwick-config-XXXXXX";
    dir_ = mkdtemp(tmpl);
    old_ = fs::current_path();
    fs::current_path(dir_);
    unsetenv("SERVER_ADDR");
    unsetenv("BOT_TOKEN");
    unsetenv("BINDINGS_DB");
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    unsetenv("SERVER_ADDR");
    unsetenv("BOT_TOKEN");
    unsetenv("BINDINGS_DB");
  }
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

TEST_F(ConfigTest, MissingVariablesAreJoinedAndWrapped) {
  WriteEnv("# nothing here\n");
  Result<Config> config = getConfigFromEnv();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().text(),
            "invalid configuration: required environment variable "
            "\"SERVER_ADDR\" is not set. required environment variable "
            "\"BOT_TOKEN\" is not set");
}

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
  WriteEnv("SERVER_ADDR=x:1\nBOT_TOKEN=y\nBINDINGS_DB=state/bindings.db\n");
  config = getConfigFromEnv();
  ASSERT_TRUE(config.has_value()) << config.error().text();
  EXPECT_EQ(config->BindingsDB, "state/bindings.db");
}

TEST_F(ConfigTest, AnUnloadableFileStopsTheProcessWithStatus2) {
  setenv("SERVER_ADDR", "x:1", 1);
  setenv("BOT_TOKEN", "y", 1);
  EXPECT_EXIT(getConfigFromEnv(), ::testing::ExitedWithCode(2),
              "^panic: open \\.env: no such file or directory\n");
  fs::create_directory(".env");
  EXPECT_EXIT(getConfigFromEnv(), ::testing::ExitedWithCode(2),
              "^panic: read \\.env: is a directory\n");
  fs::remove(".env");
  WriteEnv("A=1\nBAD-KEY=2\nBOT_TOKEN=secret-token\n");
  EXPECT_EXIT(getConfigFromEnv(), ::testing::ExitedWithCode(2),
              "^panic: unexpected character \"-\" in variable name near "
              "\"BAD-KEY=2\\\\n\"\n");
  std::string doubling = "A=xxxxxxxx\n";
  for (int i = 0; i < 40; ++i) doubling += "A=$A$A\n";
  WriteEnv(doubling);
  EXPECT_EXIT(getConfigFromEnv(), ::testing::ExitedWithCode(2),
              "^panic: value of \"A\" is longer than 131072 bytes\n");
}

}  // namespace
}  // namespace tarnwick
