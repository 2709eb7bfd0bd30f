// Sandbox runs the real tarnwick binary on loopback against the test fakes,
// so that a person can chat with it without any accounts: a fake Telegram
// Bot API over TLS behind a CONNECT proxy, and an in-memory note server that
// accepts one demo access token. The person plays one Telegram user in a
// private chat, may send formatted texts and files from disk as photos or
// documents, and may edit or reply to the last message that became a memo or
// a comment: the bot runs with ATTACHMENTS, MARKDOWN, EDITS and COMMENTS on.
//
// Say, SendFile, Edit, Reply and the destructor are called from one thread;
// TakeLogLines, BotRunning and Memos may be called from any thread.

#ifndef TARNWICK_TESTS_SANDBOX_SANDBOX_H_
#define TARNWICK_TESTS_SANDBOX_SANDBOX_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "tests/e2e/bot_process.h"
#include "tests/fakes/fake_note_server.h"
#include "tests/fakes/fake_telegram.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::sandbox {

// The access token the demo note server accepts, and its user's nickname.
inline constexpr char kDemoToken[] = "demo-token";
inline constexpr char kDemoNickname[] = "Demo";

class Sandbox {
 public:
  // A memo the note server stored.
  struct Memo {
    std::string name;  // "memos/<n>"
    std::string content;
    std::string comment_on;  // the memo it comments on, if it is a comment
    // Its files, each as "<filename> (<type>, <size> bytes)".
    std::vector<std::string> files;
  };

  // How a file from disk is sent.
  enum class FileKind { kPhoto, kDocument };

  // Starts the fakes and the bot at `binary`, and waits until the bot serves.
  static Result<std::unique_ptr<Sandbox>> Start(std::string binary);
  // Stops the bot, then the fakes.
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Sends `text` with its formatting `entities` (a Bot API array) as the
  // user; the bot's reply, or nothing if none came in time or the bot ended.
  std::optional<std::string> Say(
      std::string_view text, nlohmann::json entities = nlohmann::json::array());

  // Sends the file at `path` as a photo or a document with `caption`; the
  // bot's reply as for Say, or the error of reading the file.
  Result<std::optional<std::string>> SendFile(FileKind kind,
                                              const std::string& path,
                                              std::string_view caption);

  // Edits the last message that was answered "Memo created" or "Comment
  // added", text or caption, to `text` with `entities`; the bot's reply, or
  // nothing if none came within a few seconds (an edit that changes no memo
  // is not answered). An error if no message has made a memo yet.
  Result<std::optional<std::string>> Edit(
      std::string_view text, nlohmann::json entities = nlohmann::json::array());

  // Sends `text` with `entities` as a reply to that same message; the bot's
  // reply as for Say. An error if no message has made a memo yet.
  Result<std::optional<std::string>> Reply(
      std::string_view text, nlohmann::json entities = nlohmann::json::array());

  // The memos and comments stored so far, with the content of their last
  // update, in the order they were created.
  std::vector<Memo> Memos() const;

  // The complete lines the bot wrote to standard error since the last call.
  std::vector<std::string> TakeLogLines();

  // False once the bot process has ended.
  bool BotRunning();

 private:
  Sandbox() = default;
  // Gives the message of `update` the next message ID, queues it and waits
  // for the reply to it; remembers it if it made a memo or a comment.
  std::optional<std::string> Send(nlohmann::json update);
  // Queues `update` and waits up to `limit` for the next reply.
  std::optional<std::string> Deliver(nlohmann::json update,
                                     std::chrono::milliseconds limit);

  std::unique_ptr<fakes::TestCa> ca_;
  std::unique_ptr<fakes::FakeTelegram> telegram_;
  std::unique_ptr<fakes::FakeNoteServer> notes_;
  std::unique_ptr<e2e::BotProcess> bot_;
  std::mutex log_mu_;
  size_t log_taken_ = 0;  // bytes of standard error already returned
  int files_sent_ = 0;
  int64_t messages_sent_ = 0;
  // The last message answered "Memo created" or "Comment added", as it was
  // sent.
  std::optional<nlohmann::json> last_memo_message_;
};

}  // namespace tarnwick::sandbox

#endif  // TARNWICK_TESTS_SANDBOX_SANDBOX_H_
