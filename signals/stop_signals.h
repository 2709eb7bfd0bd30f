// StopSignals turns SIGTERM and SIGINT into a stop of the process: the first
// one requests the stop token and, `drain_limit` later, the halt token; a
// second one ends the process at once. The signals are taken by sigwaitinfo
// on one thread of its own, so no handler runs in signal context and the
// thread sleeps until a signal comes.
//
// BlockStopSignals must run on the main thread before any other thread
// starts, so that every thread inherits the mask and none takes the signals
// in its place. Thread-safe after Start.

#ifndef TARNWICK_SIGNALS_STOP_SIGNALS_H_
#define TARNWICK_SIGNALS_STOP_SIGNALS_H_

#include <atomic>
#include <chrono>
#include <stop_token>

namespace tarnwick::signals {

// Blocks SIGTERM and SIGINT in the calling thread.
void BlockStopSignals();

// Ends the process as `signo` would have ended it: with the default action
// restored and the signal unblocked, raises it; if the process still lives
// (PID 1 in a container ignores it), exits with 128 + `signo`.
[[noreturn]] void EndAs(int signo);

class StopSignals {
 public:
  // Starts the waiting thread; the object and its thread live as long as
  // the process. Called once.
  static StopSignals& Start(std::chrono::milliseconds drain_limit);

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Requested at the first signal.
  std::stop_token stop_token() const { return stop_.get_token(); }
  // Requested `drain_limit` after the first signal.
  std::stop_token halt_token() const { return halt_.get_token(); }
  // The number of the first signal, 0 before one came.
  int signal() const { return signal_.load(); }

 private:
  explicit StopSignals(std::chrono::milliseconds drain_limit)
      : drain_limit_(drain_limit) {}
  void Wait();

  const std::chrono::milliseconds drain_limit_;
  std::stop_source stop_;
  std::stop_source halt_;
  std::atomic<int> signal_{0};
};

}  // namespace tarnwick::signals

#endif  // TARNWICK_SIGNALS_STOP_SIGNALS_H_
