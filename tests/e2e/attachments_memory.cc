// tarnwick_attachments_memory: measures the bot's resident memory while it
// saves a file of the Bot API's largest size (20 MB), downloaded, and a file
// of 100 MB that a Bot API server of one's own names on its disk, read from
// there. The real binary runs with ATTACHMENTS=true against the loopback
// fakes; after a warm-up file the idle figure is taken and the peak is
// reset, then the large file is sent and the peak read again. The goals:
// the peak over the idle figure stays below twice the downloaded file's
// size, which holds only if its bytes are held once on their way from the
// download to the note server, and below the read file's size and 16 MB,
// which holds only if the file is read once, into what is sent.
//
// Usage: tarnwick_attachments_memory [path/to/tarnwick]. Exits 1 when the
// goal is missed.

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

#include "tests/e2e/bot_process.h"
#include "tests/fakes/fake_note_server.h"
#include "tests/fakes/fake_telegram.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::e2e {
namespace {

constexpr char kToken[] = "1:memory-bench-token";
constexpr size_t kFileBytes = 20 * 1024 * 1024;
constexpr size_t kLocalBytes = 100 * 1024 * 1024;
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

// Sends `big` (a document of `bytes`) to `bot` once it is bound and warm,
// and prints the peak of its resident memory over its idle figure; true if
// it was saved and the peak stayed below `goal_kb`.
bool Measure(BotProcess& bot, fakes::FakeTelegram& telegram,
             const std::string& name, size_t bytes, long goal_kb) {
  const auto say = [&](nlohmann::json update) {
    const size_t before = telegram.replies().size();
    telegram.AddUpdate(std::move(update));
    telegram.WaitForReplies(before + 1, std::chrono::seconds(120));
    const auto replies = telegram.replies();
    return replies.size() > before ? replies[before].text : "<no reply>";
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
  const std::string reply = say(Document("big", bytes));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const long peak_kb = bot.StatusKb("VmHWM:");
  const long file_kb = static_cast<long>(bytes / 1024);
  const long over_kb = peak_kb - idle_kb;
  fmt::print("{}: reply: {}\n", name, reply);
  fmt::print("{}: idle resident: {} kB; peak while saving: {} kB{}\n", name,
             idle_kb, peak_kb,
             reset ? "" : " (peak not reset: includes start-up)");
  fmt::print("{}: file: {} kB; peak over idle: {} kB = {:.2f} x the file\n",
             name, file_kb, over_kb, static_cast<double>(over_kb) / file_kb);
  fmt::print("{}: goal: below {} kB; saved in {:.2f} s\n", name, goal_kb,
             seconds);
  const bool ok = reply.starts_with("Memo created with ") && over_kb < goal_kb;
  fmt::print("{}: {}\n", name, ok ? "PASS" : "FAIL");
  return ok;
}

// A file's bytes, none of them alike for long.
std::string Bytes(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 31);
  }
  return bytes;
}

bool Downloaded(const std::string& binary) {
  auto ca = fakes::TestCa::Create();
  auto telegram = ca ? fakes::FakeTelegram::Start(kToken, **ca)
                     : Result<std::unique_ptr<fakes::FakeTelegram>>(
                           std::unexpected(ca.error()));
  auto notes = fakes::FakeNoteServer::Start({{"tok", "M"}});
  if (!telegram || !notes) {
    fmt::print(stderr, "cannot start the fakes\n");
    return false;
  }
  (*telegram)->AddFile("warm", std::string(64 * 1024, 'w'), "d/warm.bin");
  (*telegram)->AddFile("big", Bytes(kFileBytes), "d/big.bin");
  BotProcess bot({.binary = binary,
                  .dotenv = "SERVER_ADDR=" + (*notes)->address() +
                            "\nBOT_TOKEN=" + kToken + "\nATTACHMENTS=true\n",
                  .env = {{"HTTPS_PROXY", (*telegram)->proxy_url()},
                          {"SSL_CERT_FILE", (*ca)->ca_file()}}});
  if (!bot.WaitForStderr("INFO tarnwick started")) {
    fmt::print(stderr, "the bot did not start:\n{}", bot.Stderr());
    return false;
  }
  return Measure(bot, **telegram, "downloaded", kFileBytes,
                 2 * static_cast<long>(kFileBytes / 1024));
}

bool ReadFromDisk(const std::string& binary) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "bot-api-XXXXXX");
  if (mkdtemp(tmpl.data()) == nullptr) return false;
  const fs::path dir = fs::canonical(tmpl);
  struct Remove {
    fs::path dir;
    ~Remove() { fs::remove_all(dir); }
  } remove{dir};
  auto telegram = fakes::FakeTelegram::StartPlain(kToken);
  auto notes = fakes::FakeNoteServer::Start({{"tok", "M"}},
                                            static_cast<int>(kLocalBytes) * 2);
  if (!telegram || !notes) {
    fmt::print(stderr, "cannot start the fakes\n");
    return false;
  }
  for (const auto& [id, bytes] :
       {std::pair<std::string, size_t>{"warm", 64 * 1024},
        {"big", kLocalBytes}}) {
    const fs::path path = dir / (id + ".bin");
    std::ofstream(path, std::ios::binary) << Bytes(bytes);
    (*telegram)->AddFile(id, "", path.string(), static_cast<int64_t>(bytes));
  }
  BotProcess bot(
      {.binary = binary,
       .dotenv = "SERVER_ADDR=" + (*notes)->address() +
                 "\nBOT_TOKEN=" + kToken +
                 "\nATTACHMENTS=true\nTELEGRAM_API_URL=" + (*telegram)->url() +
                 "\nTELEGRAM_FILES_DIR=" + dir.string() +
                 "\nATTACHMENTS_MAX_MB=100\n",
       .env = {}});
  if (!bot.WaitForStderr("INFO tarnwick started")) {
    fmt::print(stderr, "the bot did not start:\n{}", bot.Stderr());
    return false;
  }
  return Measure(bot, **telegram, "read from disk", kLocalBytes,
                 static_cast<long>(kLocalBytes / 1024) + 16 * 1024);
}

int Run(const std::string& binary) {
  const bool downloaded = Downloaded(binary);
  const bool read = ReadFromDisk(binary);
  return downloaded && read ? 0 : 1;
}

}  // namespace
}  // namespace tarnwick::e2e

int main(int argc, char** argv) {
  return tarnwick::e2e::Run(argc == 2 ? argv[1] : TARNWICK_BINARY);
}
