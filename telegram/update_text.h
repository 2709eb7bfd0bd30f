// UpdateText writes out every field of an update, so that tests and fuzz
// targets can tell whether two decoders read the same update.
//
// A pure function; safe from any thread.

#ifndef TARNWICK_TELEGRAM_UPDATE_TEXT_H_
#define TARNWICK_TELEGRAM_UPDATE_TEXT_H_

#include <string>
#include <vector>

#include "telegram/decode.h"
#include "telegram/types.h"

namespace tarnwick::telegram::testing {

// Every field of `update`, one per line.
std::string UpdateText(const Update& update);

// The items of a decoded batch, or its error, as UpdateText writes them;
// with `bodies`, each kept body too.
std::string ItemsText(const Result<std::vector<UpdateItem>>& items,
                      bool bodies);

}  // namespace tarnwick::telegram::testing

#endif  // TARNWICK_TELEGRAM_UPDATE_TEXT_H_
