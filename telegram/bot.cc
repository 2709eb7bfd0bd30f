#include "telegram/bot.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.h"
#include "sleep/sleep.h"
#include "telegram/api_client.h"
#include "telegram/decode.h"
#include "telegram/log_line.h"
#include "telegram/redact.h"
#include "text/utf8.h"

namespace tarnwick::telegram {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kGetMeLimit{5000};
// The last getUpdates of a run, which only confirms, waits no longer.
constexpr milliseconds kConfirmLimit{5000};
constexpr milliseconds kRequestLimit{60000};
// A download may take what its file needs over a slow line of 1 Mbit/s
// (128 KiB/s), plus 30 s to connect and for the first byte: about 190 s for
// the Bot API's largest file (20 MB), half a minute for a photo. It runs on
// the one worker, so every other user waits as long.
constexpr milliseconds kDownloadAllowance{30000};
constexpr size_t kSlowLineBytesPerSecond = 128 * 1024;
// A transfer that moves less than 1 kB/s for 30 s is stalled and ended: a
// server that accepts and never answers holds everyone up this long, no
// longer.
constexpr long kStallBytesPerSecond = 1024;
constexpr std::chrono::seconds kStallTime{30};
// Telegram holds a poll open this many seconds: the client's 60-second
// request limit less one.
constexpr int kPollTimeoutSeconds = 59;
constexpr size_t kQueueCapacity = 1024;
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{5000};

// The getUpdates offset after update `last`: one more, computed in unsigned
// arithmetic so that it cannot overflow. After update_id INT64_MAX this
// gives INT64_MIN, the two's complement sum that a Bot API client written
// in a language with wrapping integers (Go, Java) sends too. Telegram's
// update ids are far from that bound; the point is that no id a server
// sends can make the bot's behaviour undefined.
int64_t NextOffset(int64_t last) {
  return static_cast<int64_t>(static_cast<uint64_t>(last) + 1);
}

}  // namespace

Result<std::unique_ptr<Bot>> Bot::New(std::string token, Handler handler,
                                      Options options, std::stop_token stop) {
  if (text::IsBlank(token)) return Fail("empty token");
  if (!options.sleep) options.sleep = sleep::SleepUnlessStopped;
  std::unique_ptr<Bot> bot(
      new Bot(std::move(token), std::move(handler), std::move(options)));

  // On the poller's connection, which the first getUpdates then reuses: the
  // bot serves after one TLS handshake, and the worker's connection is made
  // when the first reply needs it.
  Result<nlohmann::json> me = bot->poller_client_->Call(
      "getMe", {}, kGetMeLimit, stop, Resend::kAllowed);
  Result<User> user = me ? DecodeUser("getMe", std::move(*me))
                         : Result<User>(std::unexpected(me.error()));
  if (!user) {
    const Error cause = RedactToken(user.error(), bot->token_);
    return Fail(Error("error call getMe, " + cause.text(), cause));
  }
  return bot;
}

bool Bot::RefusesToken(const Error& error) {
  if (error.text() == "empty token") return true;
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    if (e->text() == "unauthorized") return true;
  }
  return false;
}

Bot::Bot(std::string token, Handler handler, Options options)
    : token_(std::move(token)),
      handler_(std::move(handler)),
      options_(std::move(options)),
      poller_client_(std::make_unique<ApiClient>(
          ClientConfig::FromProcess(options_.base_url, token_))),
      // The same settings and the same trust store, loaded once.
      sender_client_(std::make_unique<ApiClient>(poller_client_->config())),
      queue_(kQueueCapacity),
      keep_failures_("failed to keep updates", "updates kept again") {}

Bot::~Bot() = default;

RunEnd Bot::Run(std::stop_token stop, std::stop_token halt) {
  run_halt_ = halt;
  // Requested once the poller has ended (or at a halt): from then on the
  // worker stops waiting for updates and handles only what is queued.
  std::stop_source fetched;
  std::stop_callback halt_fetching(halt,
                                   [&fetched] { fetched.request_stop(); });
  std::thread worker(
      [this, fetched = fetched.get_token(), halt] { Work(fetched, halt); });
  if (Recover(stop)) Poll(stop);
  fetched.request_stop();
  worker.join();
  return Confirm();
}

Result<int64_t> Bot::SendMessage(int64_t chat_id, std::string_view text) {
  return sender_client_->Send(
      "sendMessage",
      {{"chat_id", std::to_string(chat_id)}, {"text", std::string(text)}},
      kRequestLimit, run_halt_, Resend::kNever);
}

Result<File> Bot::GetFile(std::string_view file_id) {
  Result<nlohmann::json> result = sender_client_->Call(
      "getFile", {{"file_id", std::string(file_id)}}, kRequestLimit, run_halt_);
  if (!result) return Fail(result.error());
  Result<File> file = DecodeFile("getFile", std::move(*result));
  if (!file) return Fail(RedactToken(file.error(), token_));
  return file;
}

DownloadResult Bot::DownloadFile(std::string_view file_path, size_t max_bytes,
                                 size_t expected_size) {
  // A file of unknown size may be as large as the download may hold.
  const size_t bytes =
      expected_size > 0 ? std::min(expected_size, max_bytes) : max_bytes;
  const DownloadLimits limits{
      .total = kDownloadAllowance +
               std::chrono::seconds(bytes / kSlowLineBytesPerSecond + 1),
      .stall_bytes = kStallBytesPerSecond,
      .stall_time = kStallTime};
  return sender_client_->Download(file_path, max_bytes, expected_size, limits,
                                  run_halt_);
}

bool Bot::Recover(std::stop_token stop) {
  UpdateStore* const store = options_.store;
  if (store == nullptr) return true;
  struct Pending {
    uint64_t seq;
    int64_t update_id;
    std::string body;
  };
  std::vector<Pending> pending;
  // Beyond what the queue holds, updates are read back when their turn
  // comes, when they may wait in the store.
  std::vector<uint64_t> spilled;
  Result<void> read = store->ForEach([&](const KeptUpdate& kept) {
    seen_.emplace(kept.update_id, kept.seq);
    if (kept.handled) return;
    if (options_.spill_limit > 0 && pending.size() >= kQueueCapacity) {
      spilled.push_back(kept.seq);
    } else {
      pending.push_back({kept.seq, kept.update_id, std::string(kept.body)});
    }
  });
  if (!read) {
    logging::StandardError().Error("failed to read kept updates",
                                   {{"err", read.error().text()}});
  }
  // Above every seq kept or marked, so that no new update is taken for one
  // already handled.
  last_seq_ = store->HighestSeq();
  for (Pending& p : pending) {
    Result<Update> update = DecodeKeptUpdate(p.update_id, p.body);
    std::string().swap(p.body);
    // Skipped, and forgotten once a later update is handled.
    if (!update) {
      LogError(fmt::format("error decode update {}, {}", p.update_id,
                           update.error().text()),
               token_);
      continue;
    }
    ++taken_;
    if (options_.kept) options_.kept(*update);
    if (!queue_.Push({std::move(*update), p.seq, true}, stop)) return false;
  }
  for (const uint64_t seq : spilled) {
    ++taken_;
    queue_.PushSpilled(seq);
  }
  return true;
}

bool Bot::Queue(Taken taken, std::stop_token stop) {
  const size_t limit = options_.spill_limit;
  if (limit == 0 || !taken.kept || !queue_.Crowded()) {
    // The backlog is gone: its bound is logged again if reached again.
    bound_logged_ = false;
    return queue_.Push(std::move(taken), stop);
  }
  if (queue_.spilled() >= limit) {
    if (!bound_logged_) {
      logging::StandardError().Error(
          "updates wait at the state file's bound; taking more waits for "
          "room",
          {{"count", std::to_string(limit)}});
      bound_logged_ = true;
    }
    if (!queue_.WaitForSpillRoom(limit, stop)) return false;
  }
  queue_.PushSpilled(taken.seq);
  return true;
}

Bot::Readback Bot::ReadSpilled(Taken& taken) {
  Result<std::optional<StoredUpdate>> stored = options_.store->Load(taken.seq);
  if (!stored) {
    logging::StandardError().Error("failed to read kept updates",
                                   {{"err", stored.error().text()}});
    return Readback::kUnreadable;
  }
  if (!*stored) return Readback::kMissing;
  Result<Update> update =
      DecodeKeptUpdate((*stored)->update_id, (*stored)->body);
  if (!update) {
    LogError(fmt::format("error decode update {}, {}", (*stored)->update_id,
                         update.error().text()),
             token_);
    return Readback::kUnreadable;
  }
  taken.update = std::move(*update);
  return Readback::kRead;
}

void Bot::Confirmed(uint64_t confirmed) {
  if (confirmed <= confirmed_seq_) return;
  confirmed_seq_ = confirmed;
  std::erase_if(seen_, [confirmed](const auto& entry) {
    return entry.second <= confirmed;
  });
}

bool Bot::Take(std::vector<UpdateItem> batch, std::stop_token stop) {
  UpdateStore* const store = options_.store;
  const size_t handled = handled_.load();
  while (!unkept_.empty() && unkept_.front().ordinal <= handled) {
    unkept_.pop_front();
  }
  std::vector<Taken> fresh;
  std::vector<KeptUpdate> rows;
  fresh.reserve(batch.size());
  if (store != nullptr) rows.reserve(batch.size());
  for (UpdateItem& item : batch) {
    last_update_id_.store(item.update_id);
    ++received_;
    // A redelivery: Telegram let go of nothing since it was taken.
    if (!seen_.emplace(item.update_id, last_seq_ + 1).second) continue;
    if (!item.update) {
      seen_.erase(item.update_id);
      LogError(fmt::format("error decode update {}, {}", item.update_id,
                           item.update.error().text()),
               token_);
      continue;
    }
    ++last_seq_;
    fresh.push_back({std::move(*item.update), last_seq_, store != nullptr});
    if (store != nullptr) {
      rows.push_back({last_seq_, item.update_id, item.body, false});
    }
  }
  if (!rows.empty()) {
    if (Result<void> kept = store->Keep(rows, confirmed_seq_); !kept) {
      const std::string count = std::to_string(rows.size());
      keep_failures_.Failed(kept.error().text(), {"count", count});
      for (Taken& taken : fresh) taken.kept = false;
    } else {
      keep_failures_.Succeeded();
    }
  }
  for (Taken& taken : fresh) {
    ++taken_;
    if (!taken.kept) {
      unkept_.push_back({taken_, taken.update.update_id});
    } else if (options_.kept) {
      options_.kept(taken.update);
    }
  }
  // Counted as taken before they are queued: a stop while the queue is full
  // leaves the rest of the batch unhandled, and counted so.
  for (Taken& taken : fresh) {
    if (!Queue(std::move(taken), stop)) return false;
  }
  return true;
}

void Bot::Poll(std::stop_token stop) {
  milliseconds backoff{0};
  while (!stop.stop_requested()) {
    if (backoff.count() > 0) {
      options_.sleep(backoff, stop);
      if (stop.stop_requested()) return;
    }
    std::vector<Param> params;
    // An offset of zero is Telegram's default, and so left out.
    const int64_t offset = NextOffset(last_update_id_.load());
    if (offset != 0) params.push_back({"offset", std::to_string(offset)});
    params.push_back({"timeout", std::to_string(kPollTimeoutSeconds)});
    // Telegram lets go of every update before the offset once it receives
    // the request, whatever becomes of the answer; only an answer shows
    // that it did.
    taken_maybe_confirmed_ = taken_;
    // Only an offset past an update received in this run lets go of
    // anything: the first poll's passes none of the updates an earlier run
    // kept, which Telegram delivers again first if it has not let go of
    // them.
    const uint64_t sent_seq =
        offset != 0 && received_ > 0 ? last_seq_ : confirmed_seq_;
    UpdatesAnswer answer = poller_client_->GetUpdates(
        params, kRequestLimit, stop, options_.store != nullptr);
    Result<std::vector<UpdateItem>>& batch = answer.items;
    if (answer.answered) {
      taken_confirmed_ = taken_maybe_confirmed_;
      received_confirmed_ = received_;
      Confirmed(sent_seq);
    }
    if (!batch) {
      if (stop.stop_requested()) return;
      LogError("error get updates, " + batch.error().text(), token_);
      backoff = backoff.count() == 0 ? kFirstBackoff
                                     : std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = milliseconds{0};
    if (!Take(std::move(*batch), stop)) return;
  }
}

void Bot::Work(std::stop_token fetched, std::stop_token halt) {
  while (!halt.stop_requested()) {
    std::optional<Taken> taken = queue_.Pop(fetched);
    if (!taken) return;
    // A halt while waiting leaves the update unhandled, and counted so.
    if (halt.stop_requested()) return;
    in_hand_kept_ = taken->kept;
    if (taken->spilled) {
      const Readback read = ReadSpilled(*taken);
      // Never taken, so neither handled nor counted.
      if (read == Readback::kMissing) continue;
      // One that cannot be read is passed, as an undecodable one is.
      if (read == Readback::kRead) handler_(halt, *this, taken->update);
    } else {
      handler_(halt, *this, taken->update);
    }
    // A handling cut short by the halt, or left, is unhandled: kept, it is
    // handled again by the next run.
    if (halt.stop_requested() || left_) return;
    if (taken->kept) {
      if (Result<void> marked = options_.store->MarkHandled(taken->seq);
          !marked) {
        logging::StandardError().Error(
            "failed to mark update handled",
            {{"update_id", std::to_string(taken->update.update_id)},
             {"err", marked.error().text()}});
      }
    }
    handled_.fetch_add(1);
  }
}

RunEnd Bot::Confirm() {
  RunEnd end;
  const size_t handled = handled_.load();
  end.unhandled = taken_ - handled;
  // Every update not handled is kept but those of unkept_ after the last
  // handled; the offset stops at the first of those, leaving it and what
  // follows to Telegram, or passes everything received when there is none.
  const Unkept* first = nullptr;
  size_t unkept = 0;
  for (const Unkept& u : unkept_) {
    if (u.ordinal <= handled) continue;
    if (first == nullptr) first = &u;
    ++unkept;
    if (u.ordinal <= taken_maybe_confirmed_) ++end.lost;
  }
  end.kept = end.unhandled - unkept;
  int64_t offset = 0;
  if (first == nullptr) {
    if (received_ == received_confirmed_) return end;
    offset = NextOffset(last_update_id_.load());
  } else {
    if (first->ordinal - 1 <= taken_confirmed_) return end;
    offset = first->update_id;
  }
  // On the worker's connection, idle now and still open, where the stop
  // closed the poller's.
  Result<nlohmann::json> result = sender_client_->Call(
      "getUpdates", {{"offset", std::to_string(offset)}, {"timeout", "0"}},
      kConfirmLimit, {}, Resend::kAllowed);
  if (!result) LogError("error get updates, " + result.error().text(), token_);
  return end;
}

}  // namespace tarnwick::telegram
