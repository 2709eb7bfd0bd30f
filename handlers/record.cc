/*
 * Ties Telegram messages to memos. RecordNote and RecordThread store records and pass each result
 * to Logged, which feeds the run of failures, so neither reports a failed write to its caller.
 * ThreadOf reads the records back when a later message replies to a recorded one.
 */
#include "handlers/record.h"

#include "handlers/answer.h"
#include "state/digest.h"

namespace tarnwick::handlers {

void Logged(const Records& records, const Result<void>& written) {
  if (written) {
    records.failures.Succeeded();
  } else {
    records.failures.Failed(written.error().text());
  }
}

void RecordNote(const Context& ctx, const telegram::Message& message,
                const std::string& note, std::string_view content,
                const std::string& root) {
  if (ctx.records == nullptr) return;
  Logged(*ctx.records,
         ctx.records->memos.Store(KeyOf(message),
                                  {.memo = note,
                                   .user_id = message.from->id,
                                   .digest = state::ContentDigest(content),
                                   .root = root}));
}

void RecordThread(const Context& ctx, const state::MessageKey& key,
                  int64_t user, const std::string& root) {
  // Such a record holds no memo name and no digest, just a thread, so without comments or a root
  // there is nothing to store.
  if (ctx.records == nullptr || !ctx.comments || root.empty()) return;
  Logged(*ctx.records,
         ctx.records->memos.Store(
             key, {.memo = {}, .user_id = user, .digest = {}, .root = root}));
}

void AnswerInThread(const Context& ctx, const telegram::Message& message,
                    std::string_view text, const std::string& root) {
  const int64_t answer = Answer(ctx.bot, message, text);
  if (answer != 0) {
    // Filed under the answer's id but with the asker's user id, which ThreadOf compares: if user 7
    // is sent answer 21, a reply to 21 from user 7 finds the root, one from user 8 finds nothing.
    RecordThread(ctx, {message.chat.id, answer}, message.from->id, root);
  }
}

std::optional<Thread> ThreadOf(const Records& records,
                               const telegram::Message& message) {
  if (!message.reply_to || !message.from) return std::nullopt;
  const state::MessageKey replied{message.chat.id, *message.reply_to};
  std::optional<state::MemoRecord> record = records.memos.Lookup(replied);
  // Never a comment on a memo made with someone else's token.
  if (!record || record->user_id != message.from->id) return std::nullopt;
  return Thread{.replied = replied, .root = record->thread()};
}

}  // namespace tarnwick::handlers
