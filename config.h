// Config is the bot's whole configuration, taken from the environment after
// the working directory's .env file has been loaded into it: two required
// strings, an optional database path and four optional switches.
//
// getConfigFromEnv changes the process environment and must run before other
// threads start; a Config is a plain value.

#ifndef TARNWICK_CONFIG_H_
#define TARNWICK_CONFIG_H_

#include <string>

#include "error/error.h"

namespace tarnwick {

struct Config {
  std::string ServerAddr;  // SERVER_ADDR: the note server's gRPC target.
  std::string BotToken;    // BOT_TOKEN: the Telegram bot token.
  // BINDINGS_DB, optional: the SQLite file that keeps bindings across
  // restarts; empty keeps them in memory only.
  std::string BindingsDB;
  // TELEGRAM_API_URL, optional: the Bot API server, "scheme://host[:port]";
  // Telegram's own unless set.
  std::string TelegramApiUrl;

  // TELEGRAM_FILES_DIR, optional, needs ATTACHMENTS: where the working
  // directory of a Bot API server of one's own is mounted, canonical; files
  // it names by an absolute path are read from there. Empty: none.
  std::string TelegramFilesDir;
  // ATTACHMENTS_MAX_MB: the largest file saved, in MiB; 20 unless set.
  int AttachmentsMaxMb = 20;

  // ATTACHMENTS: save photos, files and voice notes as memos with the file
  // attached. Off unless set to "true" or "1".
  bool Attachments = false;
  // MARKDOWN: save a text's (and a caption's) formatting as Markdown, and a
  // forward's origin as a line before it. Off unless "true" or "1".
  bool Markdown = false;
  // EDITS: an edit of a message that made a memo updates the memo. Off
  // unless "true" or "1".
  bool Edits = false;
  // COMMENTS: a reply to a message that made a memo (or to the bot's
  // answer to it) becomes a comment on that memo. Off unless "true" or "1".
  bool Comments = false;
  // OUTBOX: while the note server cannot be reached, updates wait in the
  // BINDINGS_DB file and are saved once it answers. Off unless "true" or
  // "1"; needs BINDINGS_DB.
  bool Outbox = false;
};

// Loads ./.env (stopping the process with status 2 if it cannot be loaded),
// then binds SERVER_ADDR and BOT_TOKEN, which must both be present, and the
// optional BINDINGS_DB, TELEGRAM_API_URL (checked by
// telegram::CheckApiUrl), TELEGRAM_FILES_DIR (an existing directory, with
// ATTACHMENTS), ATTACHMENTS_MAX_MB (1 to 2000) and the switches ATTACHMENTS,
// MARKDOWN, EDITS, COMMENTS and OUTBOX (each "true", "false", "1" or "0";
// unset or empty is false). A binding failure, an unusable TELEGRAM_API_URL, or
// OUTBOX on without BINDINGS_DB, is returned as "invalid configuration:
// <reasons>".
Result<Config> getConfigFromEnv();

}  // namespace tarnwick

#endif  // TARNWICK_CONFIG_H_
