// UpdateStore is where the bot keeps the updates it takes from Telegram, so
// that none is lost when the process ends before handling them: each batch
// is kept before the getUpdates that lets go of it is sent, each update is
// marked once handled, and a handled update is forgotten once no poll can
// deliver it again. A store is optional; without one, taken updates live in
// memory only.
//
// Implementations are thread-safe: the poller keeps batches while the
// worker marks updates handled.

#ifndef TARNWICK_TELEGRAM_UPDATE_STORE_H_
#define TARNWICK_TELEGRAM_UPDATE_STORE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error/error.h"

namespace tarnwick::telegram {

// One kept update.
struct KeptUpdate {
  uint64_t seq;           // its place in the order of taking, from 1
  int64_t update_id;      // Telegram's
  std::string_view body;  // the update's JSON as Telegram sent it
  bool handled;
};

// A kept update read back alone.
struct StoredUpdate {
  int64_t update_id;
  std::string body;
};

class UpdateStore {
 public:
  virtual ~UpdateStore() = default;

  // Calls `visit` with every kept update, in the order taken; a body lives
  // only until `visit` returns.
  virtual Result<void> ForEach(
      const std::function<void(const KeptUpdate&)>& visit) = 0;

  // The update kept as `seq`; nullopt when none is (it was never kept, or
  // is forgotten).
  virtual Result<std::optional<StoredUpdate>> Load(uint64_t seq) = 0;

  // In one transaction, forgets the handled updates of seq up to
  // `confirmed` and keeps `batch`, whose updates are not handled. Writes
  // nothing if it fails.
  virtual Result<void> Keep(std::span<const KeptUpdate> batch,
                            uint64_t confirmed) = 0;

  // Marks the update taken as `seq` handled, and with it every update taken
  // before it: updates are handled in the order taken.
  virtual Result<void> MarkHandled(uint64_t seq) = 0;

  // The highest seq the store has given an update, kept or marked: the
  // next update taken gets a higher one.
  virtual uint64_t HighestSeq() = 0;
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_UPDATE_STORE_H_
