// Service is the bot: its configuration and note-server clients, the
// Telegram bot it serves, and the handler that turns each incoming message
// into a binding or a memo and answers it with exactly one reply, and each
// edit of a message that made a memo into an update of the memo.
//
// Made once by NewService on the main thread; afterwards only read, but for
// the memo records, which are thread-safe. The handler runs on the Telegram
// client's single update worker.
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
#include "handlers/outage.h"
#include "logging/repeats.h"
#include "state/memo_records.h"
#include "telegram/bot.h"

namespace tarnwick {

class Service {
 public:
  // A service whose memo records, with EDITS on, are in memory only until
  // NewService opens them in the bindings file.
  Service(Config config, VelnorClient client)
      : config(std::move(config)),
        client(std::move(client)),
        saver(this->config.Attachments
                  ? std::make_unique<attachments::Saver>(
                        this->client.MemoService, this->client.ResourceService,
                        this->config.Markdown)
                  : nullptr),
        records(this->config.Edits ? std::make_unique<state::MemoRecords>()
                                   : nullptr),
        record_failures(std::make_unique<logging::Repeats>(
            "failed to save memo record", "memo records saved again")) {}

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

  // Handles one update, note-server calls and reply included: "/start
  // <token>" binds the sender, any other text from a bound sender becomes a
  // memo, and so does a file when attachments are saved; a message with a
  // sender gets exactly one reply through `bot`; an edit, with EDITS on,
  // at most one (see handlers/edit.h); anything else none. Called by one
  // thread at a time (the bot's worker).
  void handler(std::stop_token stop, telegram::Bot& bot,
               const telegram::Update& update);

 private:
  // Binds the sender of a "/start " message to the token after the prefix
  // if the note server accepts it; with `hold`, an unreachable server is
  // waited for.
  void startHandler(std::stop_token stop, telegram::Bot& bot,
                    const telegram::Update& update, handlers::Hold* hold);

  const Config config;
  const VelnorClient client;
  // The connection the clients share, set by NewService; its reconnect
  // back-off is cut short while updates wait for the server.
  std::shared_ptr<grpc::Channel> channel;
  // Saves files as memos; null unless ATTACHMENTS is on.
  std::unique_ptr<attachments::Saver> saver;
  // The note server's outage, while updates wait for it; null unless
  // OUTBOX is on, made by Start for its run.
  std::unique_ptr<handlers::Outage> outage;
  // Which message made which memo; null unless EDITS is on.
  std::unique_ptr<state::MemoRecords> records;
  // The records that cannot be written, logged as runs of one error.
  std::unique_ptr<logging::Repeats> record_failures;

  friend Result<Service> NewService();
};

// Loads the configuration, opens the note-server connection (without
// waiting for the server) and, if BINDINGS_DB is set, opens that database
// and loads its bindings, and with EDITS on its memo records. Errors read
// "failed to get config from env: ...", "failed to connect to server: ..." or
// "failed to open bindings database \"<path>\": ...".
Result<Service> NewService();

}  // namespace tarnwick

#endif  // TARNWICK_TARNWICK_H_
