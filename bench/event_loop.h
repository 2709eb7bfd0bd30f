// EventLoop runs one epoll loop on a thread of its own, for the benchmark's
// fakes: every socket of a fake is served on that one thread, so that a fake
// costs what its work costs and no thread switches of its own.
//
// Thread-safe where marked: Post and CpuNs may be called from any thread;
// Watch, Change and Forget only from callbacks running on the loop.

#ifndef TARNWICK_BENCH_EVENT_LOOP_H_
#define TARNWICK_BENCH_EVENT_LOOP_H_

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace tarnwick::bench {

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the epoll events that fired on the descriptor.
  using Handler = std::function<void(uint32_t events)>;

  // Starts the loop thread. `tick` runs on the loop after every wake-up and
  // returns the time of the next wake-up it needs (Clock::time_point::max()
  // for none).
  // `name` names the thread (at most 15 characters).
  EventLoop(const char* name, std::function<Clock::time_point()> tick);
  // Stops and joins the loop, then drops the handlers; the descriptors are
  // their owners' to close.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Serves `fd` with `handler` for `events` (EPOLLIN, EPOLLOUT...).
  void Watch(int fd, uint32_t events, Handler handler);
  // Changes the events watched for `fd`.
  void Change(int fd, uint32_t events);
  // Stops watching `fd` (which the caller closes) and drops its handler.
  void Forget(int fd);

  // Runs `task` on the loop soon. Thread-safe.
  void Post(std::function<void()> task);

  // CPU time the loop thread has used, in nanoseconds. Thread-safe.
  int64_t CpuNs() const;
  // Returns from epoll_wait so far. Thread-safe.
  int64_t wakeups() const { return wakeups_.load(); }

 private:
  void Run();

  const std::function<Clock::time_point()> tick_;
  const int epoll_fd_;
  const int wake_fd_;
  // Shared so that a handler that forgets its own descriptor lives until it
  // returns. Loop thread only.
  std::map<int, std::shared_ptr<Handler>> handlers_;
  std::mutex mu_;
  std::vector<std::function<void()>> posted_;  // Guarded by mu_.
  bool stopping_ = false;                      // Guarded by mu_.
  std::atomic<int64_t> wakeups_{0};
  std::thread thread_;
  pthread_t handle_{};
};

// A non-blocking TCP socket listening on 127.0.0.1 at a port of the
// kernel's choosing, stored in `port`; -1 on failure.
int ListenLoopback(int& port);

// Accepts one connection of `listen_fd`, non-blocking with TCP_NODELAY; -1
// when none is waiting.
int AcceptNonBlocking(int listen_fd);

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_EVENT_LOOP_H_
