/*
 * Runs callbacks on one thread that sleeps in epoll_wait. Watched descriptors have their handlers
 * called with the events that fired, and an eventfd in the same epoll set lets other threads
 * interrupt the sleep for Post and shutdown. Before each wait the tick supplies a deadline that
 * becomes the timeout. mu_ covers just the task queue and the stop flag; the handler map is
 * unlocked and relies on being touched from the loop alone.
 */
#include "bench/event_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

namespace tarnwick::bench {

EventLoop::EventLoop(const char* name, std::function<Clock::time_point()> tick)
    : tick_(std::move(tick)),
      epoll_fd_(epoll_create1(EPOLL_CLOEXEC)),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  // Started last, since Run uses the tick and both descriptors at once.
  thread_ = std::thread([this] { Run(); });
  handle_ = thread_.native_handle();
  pthread_setname_np(handle_, name);
}

EventLoop::~EventLoop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  close(wake_fd_);
  close(epoll_fd_);
}

void EventLoop::Watch(int fd, uint32_t events, Handler handler) {
  handlers_[fd] = std::make_shared<Handler>(std::move(handler));
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
}

void EventLoop::Change(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
}

void EventLoop::Forget(int fd) {
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  handlers_.erase(fd);
}

void EventLoop::Post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(task));
  }
  const uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

int64_t EventLoop::CpuNs() const {
  clockid_t clock;
  timespec ts{};
  if (pthread_getcpuclockid(handle_, &clock) != 0 ||
      clock_gettime(clock, &ts) != 0) {
    return 0;
  }
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void EventLoop::Run() {
  epoll_event events[64];
  for (;;) {
    const Clock::time_point next = tick_();
    int timeout_ms = -1;
    if (next != Clock::time_point::max()) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of spinning on a timeout of 0; the clamp
      // keeps a past deadline from going negative, which would wait forever.
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    const int n = epoll_wait(epoll_fd_, events, 64, timeout_ms);
    wakeups_.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == wake_fd_) {
        // Reading resets the counter, so several Posts may share one wake-up. It comes before the
        // swap: a Post landing after the swap leaves the counter set and wakes the loop again.
        uint64_t count;
        (void)!read(wake_fd_, &count, sizeof count);
        std::vector<std::function<void()>> tasks;
        {
          std::lock_guard lock(mu_);
          // Tasks still queued at shutdown are dropped without running.
          if (stopping_) return;
          tasks.swap(posted_);
        }
        // mu_ is released here, so a task can itself call Post.
        for (auto& task : tasks) task();
        continue;
      }
      auto it = handlers_.find(fd);
      // A handler run earlier in this batch may have forgotten this descriptor.
      if (it == handlers_.end()) continue;
      const std::shared_ptr<Handler> handler = it->second;
      (*handler)(events[i].events);
    }
  }
}

int ListenLoopback(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

int AcceptNonBlocking(int listen_fd) {
  const int fd =
      accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return -1;
  const int one = 1;
  // Sends small writes at once rather than letting Nagle's algorithm hold them back.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace tarnwick::bench
