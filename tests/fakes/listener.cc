/*
 * Runs one accepting thread and one serving thread per connection. AcceptLoop waits on the
 * listening socket and an eventfd together, registers each connection under mu_ and starts its
 * thread. Stop sets stopped_ under the same lock, shuts down the registered sockets to wake
 * blocked calls, then wakes the acceptor and joins the threads.
 */
#include "tests/fakes/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace tarnwick::fakes {

void BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Result<std::unique_ptr<Listener>> Listener::Start(Serve serve) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // Built before close, which may change errno.
    const std::string text = std::string("listen: ") + std::strerror(errno);
    ::close(fd);
    return Fail(text);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    ::close(fd);
    return Fail(std::string("eventfd: ") + std::strerror(errno));
  }
  std::unique_ptr<Listener> listener(
      new Listener(fd, wake, ntohs(addr.sin_port), std::move(serve)));
  listener->acceptor_ = std::thread([l = listener.get()] { l->AcceptLoop(); });
  return listener;
}

Listener::Listener(int listen_fd, int wake_fd, int port, Serve serve)
    : listen_fd_(listen_fd),
      wake_fd_(wake_fd),
      port_(port),
      serve_(std::move(serve)) {}

Listener::~Listener() {
  Stop();
  ::close(listen_fd_);
  ::close(wake_fd_);
}

void Listener::Track(int fd) {
  std::lock_guard lock(mu_);
  // Stop has already walked the list, so a late socket is shut down here.
  if (stopped_) {
    ::shutdown(fd, SHUT_RDWR);
  }
  open_fds_.push_back(fd);
}

void Listener::Forget(int fd) {
  std::lock_guard lock(mu_);
  open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd),
                  open_fds_.end());
}

void Listener::AcceptLoop() {
  BlockSigpipe();
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so it stays readable for everyone polling wake_fd().
    if (fds[1].revents != 0) return;
    const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    accepted_.fetch_add(1);
    // Held until the thread is stored, so Stop either finds this connection or it is closed here.
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(conn);
      return;
    }
    open_fds_.push_back(conn);
    ReapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([this, conn, done] {
                          BlockSigpipe();
                          serve_(*this, conn);
                          // Must precede close: the kernel may reuse the number, and Stop would
                          // then shut down a stranger's socket.
                          Forget(conn);
                          ::close(conn);
                          // Set last, after the thread's final use of mu_, so that ReapFinished
                          // can join it while holding that lock.
                          done->store(true);
                        }),
                        done});
  }
}

void Listener::ReapFinished() {
  auto finished =
      std::partition(threads_.begin(), threads_.end(),
                     [](const Connection& c) { return !c.done->load(); });
  for (auto it = finished; it != threads_.end(); ++it) it->thread.join();
  threads_.erase(finished, threads_.end());
}

void Listener::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    // Only shuts down; closing stays with the serving thread, which may still be using the
    // descriptor.
    for (const int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stop_.request_stop();
  const uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  // Joined without mu_, which the acceptor and the serving threads' Forget still need.
  acceptor_.join();
  // No thread is added once stopped_ is set, so the list is final.
  for (Connection& c : threads_) c.thread.join();
}

}  // namespace tarnwick::fakes
