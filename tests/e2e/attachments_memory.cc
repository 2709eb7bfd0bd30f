// tarnwick_attachments_memory: measures the bot's resident memory while it
// saves a file of the Bot API's largest size (20 MB). The real binary runs
// with ATTACHMENTS=true against the loopback fakes; after a warm-up file the
// idle figure is taken and the peak is reset, then the large file is sent
// and the peak read again. The goal: the peak stays below twice the file's
// size over the idle figure, which holds only if the file's bytes are held
// once on their way from the download to the note server.
//
// Usage: tarnwick_attachments_memory [path/to/tarnwick]. Exits 1 when the
// goal is missed.

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/e2e/bot_process.h"
#include "tests/fakes/fake_note_server.h"
#include "tests/fakes/fake_telegram.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::e2e {
namespace {

constexpr char kToken[] = "1:memory-bench-token";
constexpr size_t kFileBytes = 20 * 1024 * 1024;
constexpr int64_t kUser = 7;

nlohmann::json Document(const std::string& id, size_t size) {
  return {{"message",
           {{"message_id", 1},
            {"date", 0},
            {"from", {{"id", kUser}, {"is_bot", false}, {"first_name", "M"}}},
            {"chat", {{"id", kUser}, {"type", "private"}}},
            {"document",
             {{"file_id", id},
              {"file_unique_id", "U" + id},
              {"file_name", id + ".bin"},
              {"file_size", size}}}}}};
}

int Run(const std::string& binary) {
  auto ca = fakes::TestCa::Create();
  auto telegram = ca ? fakes::FakeTelegram::Start(kToken, **ca)
                     : Result<std::unique_ptr<fakes::FakeTelegram>>(
                           std::unexpected(ca.error()));
  auto notes = fakes::FakeNoteServer::Start({{"tok", "M"}});
  if (!telegram || !notes) {
    fmt::print(stderr, "cannot start the fakes\n");
    return 2;
  }
  std::string big(kFileBytes, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  (*telegram)->AddFile("warm", std::string(64 * 1024, 'w'), "d/warm.bin");
  (*telegram)->AddFile("big", std::move(big), "d/big.bin");

  BotProcess bot({.binary = binary,
                  .dotenv = "SERVER_ADDR=" + (*notes)->address() +
                            "\nBOT_TOKEN=" + kToken + "\nATTACHMENTS=true\n",
                  .env = {{"HTTPS_PROXY", (*telegram)->proxy_url()},
                          {"SSL_CERT_FILE", (*ca)->ca_file()}}});
  if (!bot.WaitForStderr("INFO tarnwick started")) {
    fmt::print(stderr, "the bot did not start:\n{}", bot.Stderr());
    return 2;
  }
  const auto say = [&](nlohmann::json update) {
    const size_t before = (*telegram)->replies().size();
    (*telegram)->AddUpdate(std::move(update));
    (*telegram)->WaitForReplies(before + 1, std::chrono::seconds(120));
    return (*telegram)->replies().at(before).text;
  };
  say(fakes::FakeTelegram::TextUpdate(kUser, kUser, "/start tok"));
  say(Document("warm", 64 * 1024));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  const long idle_kb = bot.StatusKb("VmRSS:");
  // Writing 5 resets the peak resident size to the current one.
  const bool reset = static_cast<bool>(
      std::ofstream("/proc/" + std::to_string(bot.pid()) + "/clear_refs")
      << "5");
  const auto start = std::chrono::steady_clock::now();
  const std::string reply = say(Document("big", kFileBytes));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const long peak_kb = bot.StatusKb("VmHWM:");
  const long file_kb = kFileBytes / 1024;
  const long over_kb = peak_kb - idle_kb;
  fmt::print("reply: {}\n", reply);
  fmt::print("idle resident: {} kB; peak while saving: {} kB{}\n", idle_kb,
             peak_kb, reset ? "" : " (peak not reset: includes start-up)");
  fmt::print("file: {} kB; peak over idle: {} kB = {:.2f} x the file\n",
             file_kb, over_kb, static_cast<double>(over_kb) / file_kb);
  fmt::print("goal: below 2.00 x; saved in {:.2f} s\n", seconds);
  const bool ok =
      reply.starts_with("Memo created with ") && over_kb < 2 * file_kb;
  fmt::print("{}\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace tarnwick::e2e

int main(int argc, char** argv) {
  return tarnwick::e2e::Run(argc == 2 ? argv[1] : TARNWICK_BINARY);
}
