// BotApiFake plays the Telegram Bot API for the benchmark, as cheaply as it
// can: one epoll loop on one thread serves the CONNECT request of
// HTTPS_PROXY and then the TLS session on the same socket (no tunnel to
// relay), HTTP/1.1 with keep-alive, and answers from bytes prepared when the
// updates are added. A client configured with HTTPS_PROXY and SSL_CERT_FILE
// reaches it as it would reach the real service through a proxy.
//
// getUpdates behaves as Telegram's: an `offset` confirms every update below
// it, which is never served again; an answer holds at most 100 updates (or
// `limit`); a poll that finds nothing is held open for `timeout` seconds or
// until updates arrive. getMe answers for the one token; sendMessage is
// recorded and answered with the message sent.
//
// Thread-safe.

#ifndef TARNWICK_BENCH_BOT_API_FAKE_H_
#define TARNWICK_BENCH_BOT_API_FAKE_H_

#include <openssl/ssl.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/event_loop.h"
#include "error/error.h"
#include "tests/fakes/test_ca.h"

namespace tarnwick::bench {

class BotApiFake {
 public:
  using Clock = std::chrono::steady_clock;

  // A text message to serve as an update.
  struct Text {
    int64_t from = 0;
    int64_t chat = 0;
    std::string text;
    int64_t message_id = 1;
    std::string entities;  // the JSON array of its entities, if it has any
  };

  // One sendMessage as received.
  struct Reply {
    std::string chat_id;
    std::string text;
    Clock::time_point at;
  };

  // Starts the fake for `token`; its certificate comes from `ca`.
  static Result<std::unique_ptr<BotApiFake>> Start(std::string token,
                                                   const fakes::TestCa& ca);
  ~BotApiFake();

  // The value for HTTPS_PROXY.
  std::string proxy_url() const;

  // Makes `texts` available together, as updates with the next update_ids.
  void AddTexts(const std::vector<Text>& texts);

  // Wait until at least `n` replies (polls) arrived or `limit` passed; one
  // waiter at a time.
  bool WaitForReplies(size_t n, std::chrono::milliseconds limit);
  bool WaitForPolls(size_t n, std::chrono::milliseconds limit);

  std::vector<Reply> replies() const;
  // When each update (by position in the order added) was first served.
  std::vector<Clock::time_point> served_at() const;
  // When the first getUpdates arrived, if one did.
  std::optional<Clock::time_point> first_poll_at() const;
  // TCP connections accepted so far.
  int connections() const;

  // While held, sendMessage answers wait; releasing answers them in order.
  void HoldReplies(bool hold);

  // CPU time of the fake's thread, in nanoseconds.
  int64_t CpuNs() const { return loop_->CpuNs(); }
  // Wake-ups of the fake's thread so far.
  int64_t wakeups() const { return loop_->wakeups(); }

 private:
  struct Connection;
  struct HeldPoll;

  explicit BotApiFake(std::string token);
  void Accept();
  void Serve(const std::shared_ptr<Connection>& c, uint32_t events);
  void Close(const std::shared_ptr<Connection>& c);
  void ProcessRequests(const std::shared_ptr<Connection>& c);
  // Handles one whole request; false if its answer is held.
  bool Handle(const std::shared_ptr<Connection>& c, std::string_view target,
              std::string_view content_type, std::string_view body);
  // The answer to a poll from `offset` for at most `limit` updates, or
  // nothing if no update is there yet; mu_ held.
  std::optional<std::string> Updates(int64_t offset, size_t limit);
  void Flush(const std::shared_ptr<Connection>& c);
  // Watches `c` for writability too, or no longer.
  void WatchOut(Connection& c, bool out);
  static void Answer(Connection& c, int status, std::string_view body);
  // Answers the held polls that can be answered now, or `expired` ones.
  void AnswerHeldPolls(bool expired_only);
  Clock::time_point Tick();

  const std::string token_;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string me_;  // the getMe answer

  // Loop thread only.
  int64_t confirmed_ = 0;  // every update_id up to this one is confirmed
  std::vector<HeldPoll> held_polls_;
  bool hold_replies_ = false;
  std::vector<std::pair<std::shared_ptr<Connection>, std::string>>
      held_replies_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> updates_;  // JSON; update_id = index + 1
  std::vector<Clock::time_point> served_at_;
  std::vector<Reply> replies_;
  size_t polls_ = 0;
  // The counts a waiter waits for: the loop wakes it only then, not at every
  // request.
  size_t awaited_replies_ = 0;
  size_t awaited_polls_ = 0;
  std::optional<Clock::time_point> first_poll_at_;
  int connections_ = 0;

  std::unique_ptr<EventLoop> loop_;  // last: stops before the rest goes
};

// `text` as a JSON string literal, quotes included.
std::string JsonString(std::string_view text);

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_BOT_API_FAKE_H_
