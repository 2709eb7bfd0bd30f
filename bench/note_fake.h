// NoteFake plays the note server for the benchmark, as cheaply as it can:
// gRPC over plain HTTP/2 spoken with nghttp2 on one epoll loop on one thread
// (no gRPC server library). It answers AuthService.GetAuthStatus and
// MemoService.CreateMemo from a fixed table of access tokens, with
// UNAUTHENTICATED for any other token, and records every call.
//
// Thread-safe.

#ifndef TARNWICK_BENCH_NOTE_FAKE_H_
#define TARNWICK_BENCH_NOTE_FAKE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/event_loop.h"
#include "error/error.h"

namespace tarnwick::bench {

class NoteFake {
 public:
  // One call as received.
  struct Call {
    std::string method;         // "/velnor.api.v1.MemoService/CreateMemo"
    std::string authorization;  // the metadata value
    std::string content;        // CreateMemo: the memo's content
    std::string memo;           // CreateMemo: the name answered, if made
  };

  // Starts serving with `tokens`, access token to user nickname.
  static Result<std::unique_ptr<NoteFake>> Start(
      const std::map<std::string, std::string>& tokens);
  ~NoteFake();

  // "127.0.0.1:<port>", the value for SERVER_ADDR.
  std::string address() const;

  // The calls received so far, in order.
  std::vector<Call> calls() const;

  // CPU time of the fake's thread, in nanoseconds.
  int64_t CpuNs() const { return loop_->CpuNs(); }
  // Wake-ups of the fake's thread so far.
  int64_t wakeups() const { return loop_->wakeups(); }

 private:
  class Session;
  struct Stream;

  NoteFake() = default;
  void Accept();
  // The answer to a whole request on `stream`: the status and, when it is
  // OK, the response message.
  std::pair<int, std::string> Answer(Stream& stream);

  std::map<std::string, std::string> nicknames_;  // "Bearer <token>" -> name
  int listen_fd_ = -1;
  int port_ = 0;
  int64_t next_memo_ = 0;  // loop thread only
  mutable std::mutex mu_;
  std::vector<Call> calls_;          // Guarded by mu_.
  std::unique_ptr<EventLoop> loop_;  // last: stops before the rest goes
};

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_NOTE_FAKE_H_
