// BotProcess runs the real tarnwick binary as a user starts it: in a fresh
// working directory of its own holding the given .env, with exactly the
// given environment, its standard error captured.
//
// Thread-safe; the destructor kills the process if it still runs and removes
// its working directory.

#ifndef TARNWICK_TESTS_E2E_BOT_PROCESS_H_
#define TARNWICK_TESTS_E2E_BOT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick::e2e {

class BotProcess {
 public:
  struct Options {
    std::string binary = {};
    // Contents of .env, unless `no_dotenv` asks for no file at all.
    std::string dotenv = {};
    bool no_dotenv = false;
    // The whole environment of the process.
    std::map<std::string, std::string> env = {};
    // A program that runs `binary`, such as an emulator that slows it down;
    // empty: `binary` runs itself.
    std::string launcher = {};
  };

  explicit BotProcess(Options options);
  ~BotProcess();
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  // Waits until standard error holds `needle` or `limit` passes; true if it
  // appeared.
  bool WaitForStderr(std::string_view needle, std::chrono::milliseconds limit =
                                                  std::chrono::seconds(20));

  // Waits for the process to end, at most `limit`; its exit status, or
  // nothing if it still runs or ended by a signal. Once it has ended,
  // Stderr() holds everything it wrote.
  std::optional<int> WaitExit(
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Waits for the process to end, at most `limit`; the signal that ended
  // it, or nothing if it still runs or exited.
  std::optional<int> WaitEndSignal(
      std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Ends the process with SIGKILL if it still runs and waits for it; what
  // it wrote stays readable.
  void Kill();

  // Everything written to standard error so far.
  std::string Stderr() const;

  // The working directory the process runs in.
  const std::string& dir() const { return dir_; }

  // The process ID, for measurements.
  pid_t pid() const { return pid_; }

  // A "Vm...:" figure of the running process's /proc status, such as
  // "VmHWM:" for its peak resident memory, in kB; -1 if unreadable.
  long StatusKb(std::string_view field) const;

 private:
  void ReadStderr(int fd);

  std::string dir_;
  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string stderr_;
  bool stderr_closed_ = false;
  std::mutex reap_mu_;  // guards the two below
  std::optional<int> status_;
  std::optional<int> end_signal_;
  bool reaped_ = false;
};

}  // namespace tarnwick::e2e

#endif  // TARNWICK_TESTS_E2E_BOT_PROCESS_H_
