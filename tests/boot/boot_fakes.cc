// tarnwick_boot_fakes: the loopback fakes that the boot tests start the
// installed bot against, without the bot itself: a fake Telegram Bot API over
// TLS behind a CONNECT proxy, and a note server that accepts one access
// token. The tests run it inside the network namespace of a booted root or a
// container, so that the bot reaches it on that namespace's loopback.
//
// It copies the test CA's certificate to the path given, prints the .env
// lines that point a bot at the fakes ("SERVER_ADDR=...", "BOT_TOKEN=...",
// "HTTPS_PROXY=..."), then "ready", and then answers commands read from
// standard input, one per line, each answered by one line:
//   say <text>   a text from the one user; "reply <text>" or "noreply"
//   memos        "memos <n> <content of the last>" of the memos stored
// It ends at end of input.
//
// Usage: tarnwick_boot_fakes <ca-file-out>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "tests/fakes/fake_note_server.h"
#include "tests/fakes/fake_telegram.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::boot {
namespace {

// A made-up bot token that the fake Bot API accepts; no real bot's.
constexpr char kBotToken[] = "1:boot-bot-token";
// The access token the note server accepts, and its user's nickname.
constexpr char kAccessToken[] = "boot-token";
constexpr char kNickname[] = "Boot";
// The user's Telegram ID, which is also their private chat's.
constexpr int64_t kUser = 1001;
constexpr char kCreateMemo[] = "/velnor.api.v1.MemoService/CreateMemo";
// Within a restart's RestartSec, so that a reply after one is still seen.
constexpr auto kReplyLimit = std::chrono::seconds(30);

int Run(const std::filesystem::path& ca_out) {
  auto ca = fakes::TestCa::Create();
  if (!ca) {
    std::cerr << "boot_fakes: test CA: " << ca.error().text() << '\n';
    return 1;
  }
  auto telegram = fakes::FakeTelegram::Start(kBotToken, **ca);
  if (!telegram) {
    std::cerr << "boot_fakes: Bot API: " << telegram.error().text() << '\n';
    return 1;
  }
  auto notes = fakes::FakeNoteServer::Start({{kAccessToken, kNickname}});
  if (!notes) {
    std::cerr << "boot_fakes: note server: " << notes.error().text() << '\n';
    return 1;
  }
  std::error_code error;
  std::filesystem::copy_file((*ca)->ca_file(), ca_out,
                             std::filesystem::copy_options::overwrite_existing,
                             error);
  if (error) {
    std::cerr << "boot_fakes: copy CA to " << ca_out << ": " << error.message()
              << '\n';
    return 1;
  }
  std::filesystem::permissions(ca_out, std::filesystem::perms(0644), error);
  std::cout << "SERVER_ADDR=" << (*notes)->address() << '\n'
            << "BOT_TOKEN=" << kBotToken << '\n'
            << "HTTPS_PROXY=" << (*telegram)->proxy_url() << '\n'
            << "ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.starts_with("say ")) {
      const size_t before = (*telegram)->replies().size();
      (*telegram)->AddText(kUser, kUser, line.substr(4));
      if ((*telegram)->WaitForReplies(
              before + 1, std::chrono::duration_cast<std::chrono::milliseconds>(
                              kReplyLimit))) {
        std::cout << "reply " << (*telegram)->replies().at(before).text
                  << std::endl;
      } else {
        std::cout << "noreply" << std::endl;
      }
    } else if (line == "memos") {
      int count = 0;
      std::string last;
      for (const fakes::FakeNoteServer::Call& call : (*notes)->calls()) {
        if (call.method != kCreateMemo || call.memo.empty()) continue;
        ++count;
        last = call.content;
      }
      std::cout << "memos " << count << ' ' << last << std::endl;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return 0;
}

}  // namespace
}  // namespace tarnwick::boot

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: " << argv[0] << " <ca-file-out>\n";
    return 2;
  }
  return tarnwick::boot::Run(argv[1]);
}
