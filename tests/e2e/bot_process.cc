#include "tests/e2e/bot_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace tarnwick::e2e {

BotProcess::BotProcess(Options options) {
  char tmpl[] = "/tmp/tarnwick-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  if (!options.no_dotenv) std::ofstream(dir_ + "/.env") << options.dotenv;

  std::vector<std::string> env_strings;
  for (const auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  if (!options.launcher.empty()) argv.push_back(options.launcher.data());
  argv.push_back(options.binary.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = fork();
  if (pid_ == 0) {
    // A user's shell starts the bot with no signal blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(fds[1], STDERR_FILENO);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    if (chdir(dir_.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(fds[1]);
  reader_ = std::thread([this, fd = fds[0]] { ReadStderr(fd); });
}

BotProcess::~BotProcess() {
  Kill();
  reader_.join();
  std::filesystem::remove_all(dir_);
}

void BotProcess::Kill() {
  // A zero limit still polls once, so a process that has already ended is reaped here and gets no
  // signal.
  WaitExit(std::chrono::milliseconds(0));
  bool running;
  {
    std::lock_guard lock(reap_mu_);
    running = !reaped_;
  }
  if (running) {
    kill(pid_, SIGKILL);
    WaitExit(std::chrono::seconds(10));
  }
}

void BotProcess::ReadStderr(int fd) {
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    std::lock_guard lock(mu_);
    stderr_.append(buf, static_cast<size_t>(n));
    changed_.notify_all();
  }
  close(fd);
  std::lock_guard lock(mu_);
  stderr_closed_ = true;
  changed_.notify_all();
}

bool BotProcess::WaitForStderr(std::string_view needle,
                               std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] {
    // Closing also ends the wait, so a bot that dies early fails at once instead of using up the
    // limit; the second search then decides the result.
    return stderr_.find(needle) != std::string::npos || stderr_closed_;
  }) && stderr_.find(needle) != std::string::npos;
}

std::optional<int> BotProcess::WaitEndSignal(std::chrono::milliseconds limit) {
  WaitExit(limit);
  std::lock_guard lock(reap_mu_);
  return end_signal_;
}

std::optional<int> BotProcess::WaitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::lock_guard lock(reap_mu_);
  while (!reaped_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) end_signal_ = WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reaped_) {
    // The process is gone, but the reader may not have drained its last
    // lines yet: Stderr() after an exit must hold all of them.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10),
                      [&] { return stderr_closed_; });
  }
  return status_;
}

long BotProcess::StatusKb(std::string_view field) const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(status, line);) {
    // stol skips blanks and stops at the unit: "VmHWM:  5120 kB" with the field "VmHWM:" gives
    // 5120.
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

std::string BotProcess::Stderr() const {
  std::lock_guard lock(mu_);
  return stderr_;
}

}  // namespace tarnwick::e2e
