// Listener accepts TCP connections on 127.0.0.1 at a port of the kernel's
// choosing and serves each on its own thread, for the loopback fakes of the
// tests. Stop (or destruction) closes the listening socket, shuts down every
// open connection, signals the stop token and the wake descriptor, and joins
// every thread.
//
// Thread-safe: the accessors may be called from any thread; Stop must not be
// called from a serving thread.

#ifndef TARNWICK_TESTS_FAKES_LISTENER_H_
#define TARNWICK_TESTS_FAKES_LISTENER_H_

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "error/error.h"

namespace tarnwick::fakes {

class Listener {
 public:
  // Serves one accepted connection `fd` of the listener; the listener closes
  // it afterwards.
  using Serve = std::function<void(Listener& listener, int fd)>;

  // Listens and starts accepting; fails if the socket cannot be set up.
  static Result<std::unique_ptr<Listener>> Start(Serve serve);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Stops accepting and ends every connection; idempotent.
  void Stop();

  // The port listened on.
  int port() const { return port_; }

  // The number of TCP connections accepted so far.
  int accepted() const { return accepted_.load(); }

  // Requested when the listener stops; serving code that waits wakes on it.
  std::stop_token stop_token() const { return stop_.get_token(); }

  // A descriptor that becomes readable when the listener stops, for poll().
  int wake_fd() const { return wake_fd_; }

  // Registers `fd`, an extra socket of a connection (a tunnel's upstream),
  // to be shut down at Stop; Forget undoes it before the fd is closed.
  void Track(int fd);
  void Forget(int fd);

 private:
  Listener(int listen_fd, int wake_fd, int port, Serve serve);
  // A serving thread and whether it has finished.
  struct Connection {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  void AcceptLoop();
  // Joins the threads that have finished; mu_ held.
  void ReapFinished();

  const int listen_fd_;
  const int wake_fd_;
  const int port_;
  const Serve serve_;
  std::stop_source stop_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  bool stopped_ = false;             // Guarded by mu_.
  std::vector<int> open_fds_;        // Guarded by mu_.
  std::vector<Connection> threads_;  // Guarded by mu_.
  std::thread acceptor_;
};

// Blocks SIGPIPE on the calling thread, so that writing to a socket the peer
// has closed fails with EPIPE instead of ending the process.
void BlockSigpipe();

}  // namespace tarnwick::fakes

#endif  // TARNWICK_TESTS_FAKES_LISTENER_H_
