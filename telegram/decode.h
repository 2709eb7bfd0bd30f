// Decoding of Bot API answers: the JSON envelope of every answer, with the
// error each failed answer stands for (alone, for an answer whose result is
// not needed), and the result records of getMe, sendMessage, getUpdates and
// getFile. Unknown fields are ignored; a field that is null counts as absent;
// a known field of the wrong type, an integer that does not fit 64 bits or a
// number with a fraction fails. Error texts name fields, never their values,
// except that a body that is no envelope is quoted whole. A message's
// entities and forward origin are the exception: an entity or an origin that
// does not decode is left out and the message still decodes. Invalid Unicode
// in a string (a byte of no UTF-8 sequence, an escaped surrogate that is no
// pair) reads as U+FFFD.
//
// Pure functions; safe from any thread. Nothing here throws.

#ifndef TARNWICK_TELEGRAM_DECODE_H_
#define TARNWICK_TELEGRAM_DECODE_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "telegram/types.h"

namespace tarnwick::telegram {

// The `result` of the answer `body` to `method` when `ok` is true (null when
// absent). Otherwise fails with "error decode response body for method %s,
// %s, %w" when the body is no envelope, or with the error that `error_code`,
// `description` and `parameters` make: "bad request, %s" and so on.
Result<nlohmann::json> DecodeEnvelope(std::string_view method,
                                      std::string_view body);

// The outcome of the answer `body` to `method` without its `result`, which
// is only checked to be JSON but for its `message_id` (of a sent message):
// that ID, 0 if it has none, where DecodeEnvelope succeeds, and the same
// error where it fails, without building the result.
Result<int64_t> CheckEnvelope(std::string_view method, std::string_view body);

// `result` as a User, a Message or a File; null gives the empty record. Fails
// with "error decode response result for method %s, %w".
Result<User> DecodeUser(std::string_view method, nlohmann::json result);
Result<Message> DecodeMessage(std::string_view method, nlohmann::json result);
Result<File> DecodeFile(std::string_view method, nlohmann::json result);

// One element of a getUpdates result: its id, the update or the reason it
// does not decode, and, when asked for, the element's JSON text.
struct UpdateItem {
  int64_t update_id = 0;
  Result<Update> update;
  std::string body;
};

// `result` as an array of updates, decoded one by one, so that one update
// that does not decode spoils none of the others; with `keep_bodies`, each
// item holds its element's JSON text too, which DecodeKeptUpdate reads
// back. Fails with "error decode response result for method %s, %w" when
// `result` is no array (null is the empty array) or when an element has no
// integer `update_id`, because the poller could not move past such an
// element.
Result<std::vector<UpdateItem>> DecodeUpdates(std::string_view method,
                                              nlohmann::json result,
                                              bool keep_bodies = false);

// The answer `body` to getUpdates, read as DecodeEnvelope and then
// DecodeUpdates read it, with the same items and errors: `answered` tells
// whether the envelope decoded, so that Telegram took the request's offset.
// The common answer is read in one pass, without a document (see
// updates_scan.h); a kept body is then the element's text as sent.
struct UpdatesAnswer {
  bool answered = false;
  Result<std::vector<UpdateItem>> items;
};
UpdatesAnswer DecodeUpdatesAnswer(std::string_view method,
                                  std::string_view body, bool keep_bodies);

// The update whose JSON text `body` an UpdateItem kept, with the id
// `update_id`; fails where DecodeUpdates would, or on text that is no JSON.
Result<Update> DecodeKeptUpdate(int64_t update_id, std::string_view body);

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_DECODE_H_
