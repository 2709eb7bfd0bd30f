// Record keeps the memo records that edits (EDITS) and comments (COMMENTS)
// read: which message made which memo or comment, and, with comments on,
// which thread a reply to a message joins, the bot's answers and an
// album's items included. A record that cannot be written to the state file
// is logged (a run of such failures once, see logging::Repeats) and still
// kept in memory.
//
// Runs on the update worker.

#ifndef TARNWICK_HANDLERS_RECORD_H_
#define TARNWICK_HANDLERS_RECORD_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error/error.h"
#include "handlers/context.h"
#include "state/memo_store.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// The key of `message`'s record.
inline state::MessageKey KeyOf(const telegram::Message& message) {
  return {message.chat.id, message.message_id};
}

// Logs `written` as one more of a run of record failures, or as its end.
void Logged(const Records& records, const Result<void>& written);

// Records that `message`, which has a sender, made `note` holding
// `content`: a memo, or a comment on the memo `root` when that is given.
void RecordNote(const Context& ctx, const telegram::Message& message,
                const std::string& note, std::string_view content,
                const std::string& root = {});

// Records, with COMMENTS, that a reply to the message `key` of `user`
// joins the thread of the memo `root`, without making that message's edits
// update anything; for the bot's answers and an album's items.
void RecordThread(const Context& ctx, const state::MessageKey& key,
                  int64_t user, const std::string& root);

// Answers `message` with `text` and records, with COMMENTS, that a reply to
// the answer joins the thread of the memo `root`.
void AnswerInThread(const Context& ctx, const telegram::Message& message,
                    std::string_view text, const std::string& root);

// The thread that `message` joins as a comment (COMMENTS): when it replies
// to a recorded message made for its own sender, that message's key and
// the memo its thread hangs on.
std::optional<Thread> ThreadOf(const Records& records,
                               const telegram::Message& message);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_RECORD_H_
