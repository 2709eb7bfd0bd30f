// tarnwick_sandbox: chat with the real bot on loopback, with no accounts.
// Each line typed becomes a Telegram text from one user; the bot's reply,
// the memos it stores and every line it logs are printed.
//
// Usage: tarnwick_sandbox [path/to/tarnwick]

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/sandbox/markers.h"
#include "tests/sandbox/sandbox.h"
#include "text/quote.h"

namespace tarnwick::sandbox {
namespace {

constexpr char kPrompt[] = "you> ";

// Console writes the session to standard output: the prompt from the reading
// thread and the bot's log lines from a thread of its own, which are printed
// on a line of their own and followed by the prompt again if it was showing.
//
// Thread-safe.
class Console {
 public:
  explicit Console(Sandbox& sandbox)
      : sandbox_(sandbox), logger_([this] { PrintLogLoop(); }) {}
  ~Console() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stop_.notify_all();
    logger_.join();
    PrintLog();
  }

  // Prints `line` and a newline.
  void Line(const std::string& line) {
    std::lock_guard lock(mu_);
    std::cout << line << '\n' << std::flush;
  }

  // Prints the log so far, then the prompt.
  void Prompt() {
    std::lock_guard lock(mu_);
    PrintLogLocked();
    std::cout << kPrompt << std::flush;
    at_prompt_ = true;
  }
  // Marks the prompt answered by `line`, which is printed after it if `echo`
  // (input that is no terminal), so that a transcript shows what was typed.
  void Typed(const std::string& line, bool echo) {
    std::lock_guard lock(mu_);
    at_prompt_ = false;
    if (echo) std::cout << line << '\n' << std::flush;
  }

  // Prints the log lines not yet shown.
  void PrintLog() {
    std::lock_guard lock(mu_);
    PrintLogLocked();
  }

 private:
  void PrintLogLocked() {
    const std::vector<std::string> lines = sandbox_.TakeLogLines();
    if (lines.empty()) return;
    if (at_prompt_) std::cout << '\n';
    for (const std::string& line : lines) std::cout << "log> " << line << '\n';
    if (at_prompt_) std::cout << kPrompt;
    std::cout << std::flush;
  }

  void PrintLogLoop() {
    std::unique_lock lock(mu_);
    while (!stop_.wait_for(lock, std::chrono::milliseconds(100),
                           [this] { return stopping_; })) {
      PrintLogLocked();
    }
  }

  Sandbox& sandbox_;
  std::mutex mu_;
  std::condition_variable stop_;
  bool stopping_ = false;
  bool at_prompt_ = false;
  std::thread logger_;  // last: it uses the members above
};

std::string MemoLine(const Sandbox::Memo& memo) {
  std::string line = memo.name + " " + text::Quote(memo.content);
  if (!memo.comment_on.empty())
    line += " (a comment on " + memo.comment_on + ")";
  for (const std::string& file : memo.files) line += " + " + file;
  return line;
}

// "/photo <path> [caption]" or "/document <path> [caption]": the kind, the
// path and the caption; nothing for any other line.
struct FileCommand {
  Sandbox::FileKind kind;
  std::string path;
  std::string caption;
};
std::optional<FileCommand> ParseFileCommand(const std::string& line) {
  std::optional<Sandbox::FileKind> kind;
  std::string rest;
  for (const auto& [word, k] :
       {std::pair{"/photo ", Sandbox::FileKind::kPhoto},
        std::pair{"/document ", Sandbox::FileKind::kDocument}}) {
    if (line.starts_with(word)) {
      kind = k;
      rest = line.substr(std::string_view(word).size());
    }
  }
  if (!kind) return std::nullopt;
  const size_t blank = rest.find(' ');
  return FileCommand{*kind, rest.substr(0, blank),
                     blank == std::string::npos ? "" : rest.substr(blank + 1)};
}

// Ctrl-C ends the session as end of input does, so that the bot is stopped
// and the temporary files are removed. Only the reading thread takes the
// signal, and without SA_RESTART, so that its blocked read fails with EINTR;
// every other thread, and the bot, inherit it blocked.
volatile std::sig_atomic_t interrupted = 0;

void OnInterrupt(int) { interrupted = 1; }

void BlockInterrupt(int how) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(how, &set, nullptr);
}

void TakeInterruptHere() {
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  BlockInterrupt(SIG_UNBLOCK);
}

int Run(std::string binary) {
  BlockInterrupt(SIG_BLOCK);
  std::cout << "Starting the fake Telegram Bot API, the demo note server and "
               "the bot...\n"
            << std::flush;
  auto started = Sandbox::Start(std::move(binary));
  if (!started) {
    std::cerr << "sandbox: " << started.error().text() << '\n';
    return 1;
  }
  Sandbox& sandbox = **started;
  Console console(sandbox);
  console.PrintLog();
  console.Line(
      "\nYou are one Telegram user in a private chat with the bot. Type\n"
      "  /start demo-token\n"
      "first to bind the demo note-server account, then any text to save it\n"
      "as a memo. /md <text> sends a formatted text: *bold*, _italic_,\n"
      "`code` and [text](url) become Telegram's entities. /edit <text>\n"
      "edits the last message that made a memo or a comment, and /reply\n"
      "<text> replies to it (with the same markers): the reply becomes a\n"
      "comment on its memo.\n"
      "/photo <path> [caption] and /document <path> [caption] send a file\n"
      "from disk. /memos lists the memos stored; /quit, Ctrl-D or Ctrl-C\n"
      "ends.\n");

  TakeInterruptHere();
  const bool echo = !isatty(STDIN_FILENO);
  std::string line;
  for (;;) {
    console.Prompt();
    if (interrupted || !std::getline(std::cin, line)) {
      // At a terminal the next output starts on a line of its own.
      console.Typed("", !echo);
      break;
    }
    console.Typed(line, echo);
    if (line == "/quit") break;
    if (line == "/memos") {
      const std::vector<Sandbox::Memo> memos = sandbox.Memos();
      if (memos.empty()) console.Line("memo> (none yet)");
      for (const Sandbox::Memo& memo : memos) {
        console.Line("memo> " + MemoLine(memo));
      }
      continue;
    }
    // Telegram delivers no empty texts.
    if (line.empty()) continue;
    const std::vector<Sandbox::Memo> before = sandbox.Memos();
    std::optional<std::string> reply;
    const bool edit = line.starts_with("/edit ");
    if (edit || line.starts_with("/reply ")) {
      Formatted text =
          ParseMarkers(std::string_view(line).substr(line.find(' ') + 1));
      Result<std::optional<std::string>> sent =
          edit ? sandbox.Edit(text.text, std::move(text.entities))
               : sandbox.Reply(text.text, std::move(text.entities));
      if (!sent) {
        console.Line("sandbox: " + sent.error().text());
        continue;
      }
      reply = *sent;
    } else if (line.starts_with("/md ")) {
      Formatted md = ParseMarkers(std::string_view(line).substr(4));
      reply = sandbox.Say(md.text, std::move(md.entities));
    } else if (const std::optional<FileCommand> file = ParseFileCommand(line)) {
      Result<std::optional<std::string>> sent =
          sandbox.SendFile(file->kind, file->path, file->caption);
      if (!sent) {
        console.Line("sandbox: " + sent.error().text());
        continue;
      }
      reply = *sent;
    } else {
      reply = sandbox.Say(line);
    }
    console.PrintLog();
    if (!reply && !sandbox.BotRunning()) break;
    if (reply) {
      console.Line("bot> " + *reply);
    } else {
      console.Line(edit ? "bot> (no reply: an edit that changes no memo is "
                          "not answered)"
                        : "bot> (no reply within 20 s)");
    }
    const std::vector<Sandbox::Memo> memos = sandbox.Memos();
    for (size_t i = 0; i < memos.size(); ++i) {
      if (i >= before.size()) {
        console.Line("memo> stored " + MemoLine(memos[i]));
      } else if (memos[i].content != before[i].content) {
        console.Line("memo> updated " + MemoLine(memos[i]));
      }
    }
  }
  if (!sandbox.BotRunning()) {
    console.Line("sandbox: the bot has stopped");
    return 1;
  }
  console.Line("Stopping the bot.");
  return 0;
}

}  // namespace
}  // namespace tarnwick::sandbox

int main(int argc, char** argv) {
  if (argc > 2) {
    std::cerr << "usage: " << argv[0] << " [path/to/tarnwick]\n";
    return 2;
  }
  return tarnwick::sandbox::Run(argc == 2 ? argv[1] : TARNWICK_BINARY);
}
