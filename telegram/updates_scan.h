// ScanUpdates reads the common answer to getUpdates in one pass over its
// text, building each update as it goes, without a parsed document: an
// answer whose `ok` is true and whose `result` is an array of updates that
// carry, if anything, a message of text (its sender, chat, entities and the
// ID of the message it replies to). Any other answer, and any answer that
// DecodeEnvelope and DecodeUpdates might read otherwise (a repeated key, a
// value of another type, invalid Unicode, an edit, a file, a forward), it
// leaves to them; where it answers, its items are theirs, bodies aside: a
// kept body is the element's text as Telegram sent it, which
// DecodeKeptUpdate reads as the same update.
//
// A pure function; safe from any thread. Nothing here throws.

#ifndef TARNWICK_TELEGRAM_UPDATES_SCAN_H_
#define TARNWICK_TELEGRAM_UPDATES_SCAN_H_

#include <optional>
#include <string_view>
#include <vector>

#include "telegram/decode.h"

namespace tarnwick::telegram {

// The items of `body`, with their bodies when `keep_bodies`; nullopt where
// the answer is left to the document decoders.
std::optional<std::vector<UpdateItem>> ScanUpdates(std::string_view body,
                                                   bool keep_bodies);

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_UPDATES_SCAN_H_
