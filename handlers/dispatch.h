// Dispatcher owns the order in which an update meets the options. An album
// in progress hears of every update first (ATTACHMENTS); the calls of an
// update that the state file keeps wait out an outage (OUTBOX); an edit is
// handled (EDITS); then a message with a sender goes to the first kind of
// message in one table that takes it: a start command, anything from an
// unbound sender, a text that joins a thread (COMMENTS), a file
// (ATTACHMENTS; a comment too when it joins a thread), an empty text, a
// text. Nothing else is answered.
//
// Not thread-safe: used by the update worker alone.

#ifndef TARNWICK_HANDLERS_DISPATCH_H_
#define TARNWICK_HANDLERS_DISPATCH_H_

#include <stop_token>
#include <utility>

#include "apiclient/auth_service_client.h"
#include "apiclient/memo_service_client.h"
#include "attachments/saver.h"
#include "handlers/context.h"
#include "handlers/outage.h"
#include "state/bindings.h"
#include "telegram/bot.h"
#include "telegram/types.h"

namespace tarnwick::handlers {

class Dispatcher {
 public:
  // What the handling works with; each outlives the dispatcher. The options
  // that are off leave theirs null.
  struct Options {
    apiclient::AuthServiceClient auth;
    apiclient::MemoServiceClient memos;
    state::Bindings* bindings = nullptr;
    const Records* records = nullptr;     // EDITS or COMMENTS
    attachments::Saver* saver = nullptr;  // ATTACHMENTS
    Outage* outage = nullptr;             // OUTBOX
    bool edits = false;
    bool comments = false;
    bool markdown = false;
  };

  explicit Dispatcher(Options options) : options_(std::move(options)) {}

  // Handles `update`, note-server calls and answers included, its calls
  // cancelled once `stop` is requested: a message with a sender is
  // answered exactly once, an edit at most once.
  void Handle(std::stop_token stop, telegram::Bot& bot,
              const telegram::Update& update) const;

 private:
  const Options options_;
};

}  // namespace tarnwick::handlers

#endif  // TARNWICK_HANDLERS_DISPATCH_H_
