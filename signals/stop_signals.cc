#include "signals/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <thread>

namespace tarnwick::signals {
namespace {

sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// The next stop signal. With `limit`, waits at most that long and returns
// 0 when it passes or the wait is interrupted, for the caller to check its
// clock; without, waits until one comes.
int NextSignal(const timespec* limit) {
  const sigset_t set = StopSet();
  for (;;) {
    const int signo = limit == nullptr ? sigwaitinfo(&set, nullptr)
                                       : sigtimedwait(&set, nullptr, limit);
    if (signo > 0) return signo;
    if (limit != nullptr) return 0;
  }
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void EndAs(int signo) {
  signal(signo, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signo);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signo);
  _exit(128 + signo);
}

StopSignals& StopSignals::Start(std::chrono::milliseconds drain_limit) {
  // Never freed, and the thread detached: both serve until the process
  // ends, which may come from the thread itself.
  StopSignals* signals = new StopSignals(drain_limit);
  std::thread([signals] { signals->Wait(); }).detach();
  return *signals;
}

void StopSignals::Wait() {
  const int first = NextSignal(nullptr);
  signal_.store(first);
  stop_.request_stop();
  // Time left of the drain is measured from the first signal, so that a
  // wait restarted after EINTR does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + drain_limit_;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    timespec limit{static_cast<time_t>(left.count() / 1000000000),
                   static_cast<long>(left.count() % 1000000000)};
    const int second = NextSignal(&limit);
    if (second != 0) EndAs(second);
  }
  halt_.request_stop();
  const int second = NextSignal(nullptr);
  EndAs(second);
}

}  // namespace tarnwick::signals
