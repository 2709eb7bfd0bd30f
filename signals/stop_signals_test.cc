#include "signals/stop_signals.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace tarnwick::signals {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Waits until `token` is requested or `limit` passes; whether it was.
bool Requested(const std::stop_token& token, milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!token.stop_requested()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

// Each case runs in a child process of its own, as the signal thread serves
// one process for its whole life. A child that sees the wrong thing exits
// with a status naming the check.

// The first signal requests the stop and, after the drain limit, the halt;
// a second signal then ends the process as it would.
TEST(StopSignalsDeathTest, FirstStopsThenHaltsSecondEnds) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        StopSignals& signals = StopSignals::Start(seconds(2));
        if (signals.stop_token().stop_requested()) _exit(1);
        kill(getpid(), SIGTERM);
        if (!Requested(signals.stop_token(), seconds(10))) _exit(2);
        if (signals.signal() != SIGTERM) _exit(3);
        if (signals.halt_token().stop_requested()) _exit(4);
        if (!Requested(signals.halt_token(), seconds(10))) _exit(5);
        kill(getpid(), SIGINT);
        std::this_thread::sleep_for(seconds(10));
        _exit(6);
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// A second signal during the drain ends the process at once, as that signal
// would, without waiting for the halt.
TEST(StopSignalsDeathTest, SecondSignalDuringTheDrainEnds) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        StopSignals& signals = StopSignals::Start(seconds(600));
        kill(getpid(), SIGINT);
        if (!Requested(signals.stop_token(), seconds(10))) _exit(1);
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(seconds(10));
        _exit(2);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

// Signals blocked before the thread starts wait for it.
TEST(StopSignalsDeathTest, SignalBeforeStartIsKept) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        kill(getpid(), SIGTERM);
        StopSignals& signals = StopSignals::Start(seconds(600));
        if (!Requested(signals.stop_token(), seconds(10))) _exit(1);
        EndAs(signals.signal());
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(StopSignalsDeathTest, EndAsRaisesEvenWhenBlocked) {
  for (const int signo : {SIGTERM, SIGINT}) {
    EXPECT_EXIT(
        {
          BlockStopSignals();
          EndAs(signo);
        },
        ::testing::KilledBySignal(signo), "");
  }
}

// As PID 1 of a PID namespace, where a signal with the default action
// does nothing, the process exits with 128 + the signal's number.
TEST(StopSignalsDeathTest, EndAsInitExitsWithTheSignalsStatus) {
  // The namespaces are made in a child, which passes on the status of its
  // own child, PID 1 of the new namespace; 200 means none could be made.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) _exit(200);
    const pid_t init = fork();
    if (init == 0) {
      if (getpid() != 1) _exit(1);
      BlockStopSignals();
      EndAs(SIGTERM);
    }
    int status = 0;
    if (init < 0 || waitpid(init, &status, 0) != init) _exit(2);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == 200) {
    GTEST_SKIP() << "unshare of a user and PID namespace refused here (a "
                    "container's limits, or qemu-user, which does not "
                    "emulate it)";
  }
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
}

}  // namespace
}  // namespace tarnwick::signals
