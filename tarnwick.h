// Service is the bot: its configuration, its state file (BINDINGS_DB) and
// note-server clients, and the Telegram bot it serves, whose every update
// goes to the dispatcher (handlers/dispatch.h): a message is answered
// exactly once, an edit of a message that made a memo (EDITS) updates it,
// a reply to one (COMMENTS) comments on it.
//
// Made once by NewService on the main thread; afterwards only read, but for
// the bindings and the memo records, which are thread-safe. The handler
// runs on the Telegram client's single update worker.
//
// The service manager is told "READY=1" once the bot serves and
// "STOPPING=1" when a stop begins (see notify/notify.h).
//
// With OUTBOX on, an update whose note-server call finds the server
// unreachable waits for it, and those behind it too, kept in the state file
// (up to 100,000 beyond the queue) while the poller goes on taking them;
// see handlers/outage.h.

#ifndef TARNWICK_TARNWICK_H_
#define TARNWICK_TARNWICK_H_

#include <memory>
#include <stop_token>

#include "attachments/saver.h"
#include "client.h"
#include "config.h"
#include "error/error.h"
#include "handlers/context.h"
#include "handlers/dispatch.h"
#include "handlers/outage.h"
#include "logging/repeats.h"
#include "state/bindings.h"
#include "state/memo_records.h"
#include "state/state_file.h"
#include "telegram/bot.h"

namespace tarnwick {

class Service {
 public:
  // A service in memory only: its bindings and memo records are in memory
  // until NewService attaches them to the state file.
  Service(Config config, VelnorClient client);

  // Creates the Telegram bot and serves it until `stop` is requested, then
  // handles what it has taken until `halt` is (see telegram::Bot::Run),
  // logging how many updates were left unhandled, if any. With a state
  // file, the bot keeps the updates it takes there. Returns early if the
  // bot cannot be created, after logging why, or if `stop` comes first;
  // fails when the bot can never be created as configured (its token is
  // empty or refused), with what to fix.
  Result<void> Start(std::stop_token stop, std::stop_token halt);

  // Closes the state file, if one is open, so that the file alone holds
  // everything; logs a failure. Call once the bot has stopped.
  void Close();

  // Handles one update through the dispatcher. Called by one thread at a
  // time (the bot's worker).
  void handler(std::stop_token stop, telegram::Bot& bot,
               const telegram::Update& update);

 private:
  // Where each part of the service lives, so that a Service moves whole.
  struct Parts {
    // Telegram user ID of the sender to the note-server access token bound
    // by "/start"; written through to the state file when there is one.
    state::Bindings userAccessTokenCache;
    // Which message made which memo, and its write failures; with EDITS or
    // COMMENTS.
    std::optional<state::MemoRecords> memo_records;
    std::optional<logging::Repeats> record_failures;
    std::optional<handlers::Records> records;
    // Saves files as memos; with ATTACHMENTS.
    std::optional<attachments::Saver> saver;
    // The note server's outage while updates wait for it; with OUTBOX,
    // made by Start for its run.
    std::optional<handlers::Outage> outage;
    std::optional<handlers::Dispatcher> dispatcher;
  };

  // Makes the dispatcher over the parts there are now.
  void Dispatch();

  const Config config;
  const VelnorClient client;
  // The connection the clients share, set by NewService; its reconnect
  // back-off is cut short while updates wait for the server.
  std::shared_ptr<grpc::Channel> channel;
  // The BINDINGS_DB file, opened by NewService; null without one.
  std::shared_ptr<state::StateFile> state_file;
  std::unique_ptr<Parts> parts;

  friend Result<Service> NewService();
};

// Loads the configuration, opens the note-server connection (without
// waiting for the server) and, if BINDINGS_DB is set, opens that state file
// and loads its bindings, and with EDITS or COMMENTS its memo records. Errors
// read "failed to get config from env: ...", "failed to connect to server: ..."
// or "failed to open bindings database \"<path>\": ...".
Result<Service> NewService();

}  // namespace tarnwick

#endif  // TARNWICK_TARNWICK_H_
