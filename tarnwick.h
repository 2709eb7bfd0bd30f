// Service is the bot: its configuration and note-server clients, the
// Telegram bot it serves, and the handler that turns each incoming message
// into a binding or a memo and answers it with exactly one reply.
//
// Made once by NewService on the main thread; afterwards only read. The
// handler runs on the Telegram client's single update worker.

#ifndef TARNWICK_TARNWICK_H_
#define TARNWICK_TARNWICK_H_

#include <stop_token>

#include "client.h"
#include "config.h"
#include "error/error.h"
#include "telegram/bot.h"

namespace tarnwick {

class Service {
 public:
  Service(Config config, VelnorClient client)
      : config(std::move(config)), client(std::move(client)) {}

  // Creates the Telegram bot and serves it for the rest of the process's
  // life. Returns only if the bot cannot be created, after logging why.
  void Start();

  // Handles one update, note-server call and reply included: "/start
  // <token>" binds the sender, any other text from a bound sender becomes a
  // memo; a message with a sender gets exactly one reply through `bot`,
  // anything else none. Called by one thread at a time (the bot's worker).
  void handler(std::stop_token stop, telegram::Bot& bot,
               const telegram::Update& update);

 private:
  // Binds the sender of a "/start " message to the token after the prefix
  // if the note server accepts it.
  void startHandler(std::stop_token stop, telegram::Bot& bot,
                    const telegram::Update& update);

  const Config config;
  const VelnorClient client;
};

// Loads the configuration and opens the note-server connection (without
// waiting for the server). Errors read "failed to get config from env: ..."
// or "failed to connect to server: ...".
Result<Service> NewService();

}  // namespace tarnwick

#endif  // TARNWICK_TARNWICK_H_
