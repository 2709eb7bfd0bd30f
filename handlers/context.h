// Context is what the handling of one update works with: the bot that
// answers, the stop that cuts its calls short, the sender's token, the
// note server's clients, the bindings, the memo records (EDITS, COMMENTS),
// the thread a reply joins (COMMENTS), the form of a memo's content
// (MARKDOWN) and, under OUTBOX, the hold that makes its calls wait out an
// outage. The dispatcher makes one for each update.
//
// Used by the update worker alone; what it points to outlives it.

#ifndef TARNWICK_HANDLERS_CONTEXT_H_
#define TARNWICK_HANDLERS_CONTEXT_H_

#include <optional>
#include <stop_token>
#include <string>

#include "apiclient/auth_service_client.h"
#include "apiclient/memo_service_client.h"
#include "handlers/outage.h"
#include "logging/repeats.h"
#include "state/bindings.h"
#include "state/memo_records.h"
#include "telegram/bot.h"

namespace tarnwick::handlers {

// Which message made which memo, and how a record that cannot be written
// is logged.
struct Records {
  state::MemoRecords& memos;
  logging::Repeats& failures;
};

// The thread that a reply joins as a comment: the message it replies to,
// whose record is forgotten once its memo is gone, and the memo that the
// thread hangs on.
struct Thread {
  state::MessageKey replied;
  std::string root;
};

struct Context {
  telegram::Bot& bot;
  std::stop_token stop;
  // The sender's bound token, if the sender is bound.
  std::optional<std::string> token;
  const apiclient::AuthServiceClient& auth;
  const apiclient::MemoServiceClient& memos;
  state::Bindings& bindings;
  const Records* records;  // null unless EDITS or COMMENTS
  bool comments;           // COMMENTS: replies may become comments
  // Set when the message becomes a comment on this thread's memo.
  std::optional<Thread> thread;
  bool markdown;
  Hold* hold;  // null unless the update waits out an outage
};

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_CONTEXT_H_
