// Bot is the Telegram Bot API client of the service: made from a token and
// one handler, it checks the token with getMe, then serves updates by long
// polling. Two activities run while it serves: the poller, which calls
// getUpdates and puts each update into a queue of 1024, and the worker,
// which takes the updates in order and runs the handler on each, to its end
// before the next. The poller and the worker each own one connection to the
// Bot API for the bot's life; the last poll of a stop goes on the worker's,
// once the worker has ended.
//
// Updates are decoded one by one. An update whose `update_id` can be read
// but whose other fields do not decode is not passed: its id still moves the
// offset past it (so it cannot stall the bot) and one line "[TGBOT] [ERROR]
// error decode update %d, %v" is logged. A batch that is no array, or that
// holds an element without an integer `update_id`, is a failed poll.
//
// A stop loses nothing that Telegram has not let go of: see Run. With an
// UpdateStore, nothing taken is lost whatever ends the process: each batch
// is kept in the store before the next getUpdates lets go of it, and the
// updates that an earlier process kept but did not handle are handled
// first, in the order taken. The update in hand when a process is killed is
// handled again by the next. An update whose ID was taken already (a
// redelivery, kept or taken since the last poll that let go of it) is
// skipped. A batch that the store cannot take is logged and served from
// memory (see logging/repeats.h for how a run of refusals is logged). With a
// spill limit, updates taken while the queue is full wait in the store alone
// (see Options::spill_limit); reaching the limit is logged once, as "updates
// wait at the state file's bound" (ERROR).
//
// Thread-safety: Run is called once, from one thread; the handler runs on
// the worker thread, which is the only thread that may call SendMessage,
// GetFile and DownloadFile while Run runs. No error text or log line of the
// bot holds the token, and each log line stays one line of bounded length
// (see log_line.h).

#ifndef TARNWICK_TELEGRAM_BOT_H_
#define TARNWICK_TELEGRAM_BOT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "error/error.h"
#include "logging/repeats.h"
#include "telegram/api_url.h"
#include "telegram/decode.h"
#include "telegram/download_error.h"
#include "telegram/types.h"
#include "telegram/update_queue.h"
#include "telegram/update_store.h"

namespace tarnwick::telegram {

class ApiClient;
class Bot;

// The handler of every update. It runs on the worker thread; the run's halt
// token stands for the context of the handling, so that a stop lets the
// handling in progress finish and only a halt cuts it short.
using Handler = std::function<void(std::stop_token, Bot&, const Update&)>;

struct Options {
  // The Bot API endpoint, as telegram::CheckApiUrl gives it.
  std::string base_url = kTelegramApiUrl;
  // Waits out a poll's back-off, returning early when the token is
  // requested. Tests inject one that does not sleep.
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
  // Where taken updates are kept, or null to keep them in memory only. Not
  // owned; it outlives the bot.
  UpdateStore* store = nullptr;
  // With a store, how many updates may wait in the store alone, read back
  // one by one when their turn comes, once the queue is full: while the
  // worker is held up, the poller goes on taking that many more before it
  // waits for room. 0: none; the poller waits once the queue is full.
  size_t spill_limit = 0;
  // With a store, called on the poller's thread with each update kept, as
  // it is taken, before it is queued; unset: nothing is called.
  std::function<void(const Update&)> kept;
};

// How a run ended: the updates taken from Telegram but not handled, how
// many of those the store keeps for the next run, and how many of the rest
// a getUpdates may have confirmed, so that Telegram will not deliver them
// again.
struct RunEnd {
  size_t unhandled = 0;
  size_t kept = 0;
  size_t lost = 0;
};

class Bot {
 public:
  // Makes the bot and calls getMe within 5 seconds, or until `stop` is
  // requested. Fails with "empty token" for an empty or blank `token`
  // (otherwise used unchanged), and with "error call getMe, %w" when getMe
  // fails. `handler` must be callable.
  static Result<std::unique_ptr<Bot>> New(std::string token, Handler handler,
                                          Options options = {},
                                          std::stop_token stop = {});

  // Whether `error`, from New, says that the token can never work: empty,
  // or refused by Telegram as unauthorized.
  static bool RefusesToken(const Error& error);

  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;
  ~Bot();

  // Handles first what the store kept unhandled, then polls on the calling
  // thread and runs the worker on another until `stop` is requested. Then
  // it fetches nothing more (a poll in progress ends at once) and the
  // worker handles what is queued, to the end unless `halt` is requested,
  // which also ends the handling in progress and leaves it unhandled; the
  // updates that no getUpdates confirmed yet and that are handled or kept
  // are then confirmed with one last getUpdates, so that Telegram delivers
  // again only what is neither. Returns once all of that has ended.
  RunEnd Run(std::stop_token stop, std::stop_token halt);

  // Sends one sendMessage with `chat_id` and `text`; succeeds when Telegram
  // accepts it, with the sent message's ID (0 if the answer gives none),
  // the one field of it read. Ends early when the run is halted.
  Result<int64_t> SendMessage(int64_t chat_id, std::string_view text);

  // Calls getFile for `file_id`: where the file can be downloaded. Ends
  // early when the run is halted.
  Result<File> GetFile(std::string_view file_id);

  // Downloads the file at `file_path` (from GetFile) within the time its
  // size needs over a slow line, ending a transfer that stalls; the limits
  // are ApiClient::Download's. Ends early when the run is halted.
  DownloadResult DownloadFile(std::string_view file_path, size_t max_bytes,
                              size_t expected_size);

  // The updates taken and not handled yet, the one in hand included. Called
  // from the handler.
  size_t Waiting() const { return queue_.size() + 1; }

  // Calls `visit` with each update waiting in memory behind the one in
  // hand that the store keeps, in order; those spilled to the store alone
  // are left out. Called from the handler; `visit` must not call the bot.
  void ForEachKeptWaiting(
      const std::function<void(const Update&)>& visit) const {
    queue_.ForEachKept(visit);
  }

  // Whether the update in hand is kept in the store, so that it outlives
  // the process. Called from the handler.
  bool InHandKept() const { return in_hand_kept_; }

  // Leaves the update in hand, and every update after it, unhandled: the
  // worker ends once the handler returns. The store keeps them for the next
  // run. Called from the handler.
  void Leave() { left_ = true; }

 private:
  Bot(std::string token, Handler handler, Options options);

  // An update taken in memory only: its place among the updates taken in
  // this run (from 1) and its id.
  struct Unkept {
    size_t ordinal;
    int64_t update_id;
  };

  // Queues the updates that the store kept unhandled, in the order taken;
  // false if `stop` came first.
  bool Recover(std::stop_token stop);
  // Takes the updates of one answered poll: skips those taken already,
  // keeps the rest in the store and queues them; false if `stop` came
  // while the queue was full.
  bool Take(std::vector<UpdateItem> batch, std::stop_token stop);
  // Forgets what a poll that let go of every update up to seq `confirmed`
  // makes needless to remember.
  void Confirmed(uint64_t confirmed);
  // Queues `taken`: in memory, or spilled when it is kept and the queue is
  // crowded (with a spill limit); false if `stop` came while it waited.
  bool Queue(Taken taken, std::stop_token stop);
  // What reading back a spilled update found.
  enum class Readback {
    kRead,        // The update, now in place.
    kUnreadable,  // A row that cannot be read or decoded (logged): passed.
    // No row: a seq of a run that a failed keep left out of an earlier
    // run's store, which was never taken.
    kMissing,
  };
  // Reads the update of a spilled `taken` back from the store into it.
  Readback ReadSpilled(Taken& taken);
  // The poller and the worker loops. The worker handles updates until the
  // queue is empty once `fetched` is requested, or until `halt` is.
  void Poll(std::stop_token stop);
  void Work(std::stop_token fetched, std::stop_token halt);
  // Sends the last getUpdates that confirms the handled updates, when one
  // is needed, and tells what is left.
  RunEnd Confirm();

  const std::string token_;
  const Handler handler_;
  const Options options_;
  const std::unique_ptr<ApiClient> poller_client_;  // getMe and getUpdates.
  // The worker's calls, and the last poll of a stop.
  const std::unique_ptr<ApiClient> sender_client_;
  UpdateQueue queue_;
  // The last update_id received, 0 at creation; the poller alone writes it
  // and reads it for the next offset, which is one more, wrapping in two's
  // complement (after INT64_MAX comes INT64_MIN) instead of overflowing.
  std::atomic<int64_t> last_update_id_{0};
  // The halt token of the current run; set before the worker starts.
  std::stop_token run_halt_;
  // Counts of the decodable updates that the poller took (pushed or tried to
  // push), as of the getUpdates that was last sent (which may have confirmed
  // them) and as of the last one Telegram answered (which did); with
  // received_ and received_confirmed_ counting every update, decodable or
  // not. The poller alone writes them; Confirm reads them once it has ended.
  size_t taken_ = 0;
  size_t taken_maybe_confirmed_ = 0;
  size_t taken_confirmed_ = 0;
  size_t received_ = 0;
  size_t received_confirmed_ = 0;
  // The seq of the newest update taken (kept or not), and the seq up to
  // which a poll has let go of every update. The poller alone uses them.
  uint64_t last_seq_ = 0;
  uint64_t confirmed_seq_ = 0;
  // The seq of each update taken since the poll that let go of it, by id:
  // an update found here is a redelivery. The poller alone uses it.
  std::unordered_map<int64_t, uint64_t> seen_;
  // The updates taken in memory only that may not be handled yet, oldest
  // first. The poller alone writes it; Confirm reads it once it has ended.
  std::deque<Unkept> unkept_;
  // The updates the worker handled, in the order taken: the first
  // `handled_` of them. The worker alone writes it.
  std::atomic<size_t> handled_{0};
  // Set by Leave; the worker alone uses it.
  bool left_ = false;
  // Whether the update in hand is kept; the worker alone uses it.
  bool in_hand_kept_ = false;
  // A batch the store refuses, logged as a run of one error. The poller
  // alone uses it.
  logging::Repeats keep_failures_;
  // Whether the spill limit's reaching was logged since the queue was last
  // found uncrowded. The poller alone uses it.
  bool bound_logged_ = false;
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_BOT_H_
