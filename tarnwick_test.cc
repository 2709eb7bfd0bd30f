#include "tarnwick.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "logging/logger.h"

namespace tarnwick {
namespace {

constexpr char kToken[] = "123456:AAH-the-bot-token";
constexpr char kProxyPassword[] = "pr0xy-s3cret";

// The service as the binary makes it hides the bot token and the proxy's
// credentials in every later log line, whatever part of the bot wrote it:
// a text that quotes them verbatim, as a library's error may, is cleaned
// by the logger itself.
TEST(NewServiceTest, TheLogHidesTheTokenAndTheProxyCredentials) {
  char dir[] = "/tmp/tarnwick-service-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::ofstream(std::string(dir) + "/.env")
      << "SERVER_ADDR=127.0.0.1:1\nBOT_TOKEN=" << kToken
      << "\nHTTPS_PROXY=http://proxy-user:" << kProxyPassword
      << "@127.0.0.1:3128\n";
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  Result<Service> service = NewService();
  std::filesystem::current_path(home);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(service) << service.error().text();

  std::FILE* captured = std::tmpfile();
  const int saved = dup(STDERR_FILENO);
  dup2(fileno(captured), STDERR_FILENO);
  logging::StandardError().Error(
      "failed to create memo",
      {{"err", std::string("echoed ") + kToken + " via http://proxy-user:" +
                   kProxyPassword + "@127.0.0.1:3128"}});
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::rewind(captured);
  std::string line(4096, '\0');
  line.resize(std::fread(line.data(), 1, line.size(), captured));
  std::fclose(captured);

  EXPECT_NE(line.find("ERROR failed to create memo err="), std::string::npos)
      << line;
  EXPECT_EQ(line.find("AAH-the-bot-token"), std::string::npos) << line;
  EXPECT_EQ(line.find(kProxyPassword), std::string::npos) << line;
}

}  // namespace
}  // namespace tarnwick
