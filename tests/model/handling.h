// Handling is the bot's handling rule as a model, which the handler fuzz
// target and the dispatcher's tests hold the bot to: for a message with a
// sender whose file is not saved, the one answer it must get and the
// note-server calls its handling may make, given the bindings made so far
// and, with comments on, the threads that replies join; and what the memos
// made hold. Violations are returned as text.
//
// Not thread-safe.

#ifndef TARNWICK_TESTS_MODEL_HANDLING_H_
#define TARNWICK_TESTS_MODEL_HANDLING_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telegram/types.h"
#include "tests/fakes/fake_note_server.h"
#include "tests/model/bot_api.h"

namespace tarnwick::model {

inline constexpr std::string_view kNotes = "/velnor.api.v1.";
inline constexpr char kGetAuthStatus[] =
    "/velnor.api.v1.AuthService/GetAuthStatus";
inline constexpr char kCreateMemo[] = "/velnor.api.v1.MemoService/CreateMemo";
inline constexpr char kUpdateMemo[] = "/velnor.api.v1.MemoService/UpdateMemo";
inline constexpr char kCreateMemoComment[] =
    "/velnor.api.v1.MemoService/CreateMemoComment";
// A reply must become a comment only while the bot surely still holds the
// record it replies to: it keeps the newest 10,000.
inline constexpr size_t kSurelyRecorded = 5'000;

// The access tokens the note server accepts, with their users' nicknames.
const std::map<std::string, std::string>& Tokens();

// The authorization metadata of `call`, "<none>" if it has none.
std::string Authorization(const fakes::FakeNoteServer::Call& call);

// True if `content` is what a text message must make: as written with
// Markdown off, or without entities and not forwarded; else the origin's
// line, then the text as written outside its formatting, with markup
// added only.
bool ContentFits(const telegram::Message& message, bool markdown,
                 std::string_view content);

class Handling {
 public:
  // The options of the service held to the rule.
  struct Options {
    bool markdown = false;
    bool comments = false;
  };
  // How a memo recorded for a message was made.
  enum class Made { kText, kFile };
  struct Record {
    std::string memo = {};    // empty: the message made nothing of its own
    std::string thread = {};  // the memo a reply to it comments on
    int64_t owner = 0;
    size_t seq = 0;  // how many messages were recorded before it
    Made made = Made::kText;
    bool comment = false;  // `memo` is a comment
  };
  // What one service holds of the memos that messages made, by chat and
  // message ID, as far as its answers tell.
  struct Records {
    std::map<std::pair<int64_t, int64_t>, Record> by_message;
    size_t count = 0;
  };

  // Checks that `answer` (the message ID it was given included) and
  // `calls` are what the rule gives for `message` (with a sender, its file
  // not saved) with `options`, and takes in what they made: a binding, a
  // memo or comment recorded in `records`, the thread of the answer. The
  // violation, or empty.
  std::string Check(const telegram::Message& message, const Options& options,
                    Records& records,
                    const std::vector<fakes::FakeNoteServer::Call>& calls,
                    const SentMessage& answer);

  // Notes that `message` made `memo` holding `content` for its sender (a
  // comment on `thread` if it is given and not `memo`) and, with
  // `comments`, that a reply to it or to the answer `answer_id` joins
  // `thread`; a message ID seen again in the chat replaces the record in
  // place, as the bot does. An album item makes nothing of its own.
  void Remember(Records& records, const telegram::Message& message,
                const std::string& memo, const std::string& content, Made made,
                bool comments, const std::string& thread, int64_t answer_id);

  // The record of the message `message` replies to that makes it a comment,
  // or null; `sure` tells whether the bot must still hold it.
  static const Record* Replied(const Records& records,
                               const telegram::Message& message, bool& sure);

  // The token bound to `user`, or null.
  const std::string* Bound(int64_t user) const;
  // Who made `memo`, and what it holds now; an update changes the content.
  const std::map<std::string, int64_t>& owners() const { return owners_; }
  const std::map<std::string, std::string>& contents() const {
    return contents_;
  }
  // The memo that a reply to what made `memo` comments on.
  const std::map<std::string, std::string>& threads() const { return threads_; }
  void Updated(const std::string& memo, const std::string& content) {
    contents_[memo] = content;
  }

 private:
  // The answer the rule gives to `message`, after checking its calls into
  // `violation`.
  std::string Expected(const telegram::Message& message, const Options& options,
                       Records& records,
                       const std::vector<fakes::FakeNoteServer::Call>& calls,
                       int64_t answer_id, std::string& violation);
  // Records `key` as `record`, the newest unless it was held before.
  static void Put(Records& records, std::pair<int64_t, int64_t> key,
                  Record record);

  std::map<int64_t, std::string> bindings_;      // what the bot should hold
  std::map<std::string, int64_t> owners_;        // memo -> who made it
  std::map<std::string, std::string> contents_;  // memo -> content saved
  std::map<std::string, std::string> threads_;   // memo -> its thread's root
};

}  // namespace tarnwick::model

#endif  // TARNWICK_TESTS_MODEL_HANDLING_H_
