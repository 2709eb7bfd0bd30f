// Edit keeps memos in step with the messages that made them: each memo made
// of a message is recorded (chat and message ID to the memo, its sender and
// a digest of its content), and an edit of a recorded message from its
// sender, still bound, that changes the content updates the memo's content
// with UpdateMemo and is answered "Memo updated: <name>", or logged and
// answered "Failed to update memo" when the call fails. Any other edit (of
// a message not recorded, by someone else, from an unbound sender, leaving
// the content as it was, or turning the text into a start command, whose
// access token must never become note content) makes no call and gets no
// reply.
//
// Runs on the update worker; the client, the bindings and the records are
// thread-safe.

#ifndef TARNWICK_HANDLERS_EDIT_H_
#define TARNWICK_HANDLERS_EDIT_H_

#include <stop_token>
#include <string>
#include <string_view>

#include "apiclient/memo_service_client.h"
#include "handlers/outage.h"
#include "logging/repeats.h"
#include "state/bindings.h"
#include "state/memo_records.h"
#include "telegram/bot.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

// Records that `message`, which has a sender, made the memo named `memo`
// holding `content`. A record that cannot be written to the database is
// logged in `failures` and still kept in memory.
void RecordMemo(state::MemoRecords& records, logging::Repeats& failures,
                const telegram::Message& message, const std::string& memo,
                std::string_view content);

// Handles `edited`, the new version of an earlier message, whose content is
// its text, or its caption when it has no text, as `markdown` says (see
// Content), and sends at most one reply. The call is cancelled if `stop` is
// requested. With `hold` (OUTBOX), the call waits while the server cannot
// be reached; a call the hold leaves gets no reply.
void HandleEdit(const apiclient::MemoServiceClient& memos,
                const state::Bindings& bindings, state::MemoRecords& records,
                logging::Repeats& record_failures, bool markdown,
                std::stop_token stop, telegram::Bot& bot,
                const telegram::Message& edited, Hold* hold = nullptr);

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_EDIT_H_
