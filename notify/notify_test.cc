/*
 * Runs SendTo and Notify against real unix datagram sockets. A Listener binds the name before
 * anything is sent, and the kernel queues the datagrams, so one thread can send first and receive
 * afterwards.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::notify {
namespace {

// A datagram socket bound to `name` ("/path" or "@abstract"), standing in
// for the service manager.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    socklen_t length = offsetof(sockaddr_un, sun_path) + name.size();
    if (name[0] == '@') {
      address.sun_path[0] = '\0';
    } else {
      // A path is counted with its NUL, as SendTo counts it; an abstract name is not.
      ++length;
    }
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
  }
  // Closing does not remove the file that bind made for a path, so the test using one removes it.
  ~Listener() { close(fd_); }

  bool bound() const { return bound_; }

  // The next datagram, or nullopt when none comes within a second.
  std::optional<std::string> Receive() {
    pollfd ready{fd_, POLLIN, 0};
    // The time limit makes a lost datagram fail the test instead of blocking it forever.
    if (poll(&ready, 1, 1000) != 1) return std::nullopt;
    char buffer[256];
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  int fd_;
  bool bound_ = false;
};

// The process id keeps test runs going on at the same time from sharing a socket file.
std::string TempSocketPath() {
  return (std::filesystem::temp_directory_path() /
          ("tarnwick-notify-" + std::to_string(getpid())))
      .string();
}

TEST(NotifyTest, SendsOneDatagramToAPathOrAnAbstractSocket) {
  const std::string path = TempSocketPath();
  // A file left by an earlier run with the same process id would make bind fail.
  std::filesystem::remove(path);
  const std::string abstract = "@tarnwick-notify-" + std::to_string(getpid());
  for (const std::string& name : {path, abstract}) {
    SCOPED_TRACE(name);
    Listener manager(name);
    ASSERT_TRUE(manager.bound());
    ASSERT_TRUE(SendTo(name, "READY=1").has_value());
    ASSERT_TRUE(SendTo(name, "STOPPING=1").has_value());
    EXPECT_EQ(manager.Receive(), "READY=1");
    EXPECT_EQ(manager.Receive(), "STOPPING=1");
  }
  std::filesystem::remove(path);
}

TEST(NotifyTest, RefusesNamesThatNameNoSocket) {
  // The slash makes this one byte longer than sun_path, before any NUL is counted.
  const std::string too_long =
      "/" + std::string(sizeof(sockaddr_un{}.sun_path), 'a');
  // A well-formed path with no socket behind it, so the failure comes from sendto and not from the
  // checks on the name.
  const std::string nobody = TempSocketPath() + "-nobody";
  for (const std::string& name :
       {std::string(), std::string("@"), std::string("relative/path"),
        std::string("x"), too_long, nobody}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(SendTo(name, "READY=1").has_value());
  }
}

TEST(NotifyTest, NotifyFollowsTheEnvironmentAndIgnoresFailures) {
  const std::string name = "@tarnwick-notify-env-" + std::to_string(getpid());
  Listener manager(name);
  ASSERT_TRUE(manager.bound());

  unsetenv("NOTIFY_SOCKET");
  Notify("READY=1");
  setenv("NOTIFY_SOCKET", "", 1);
  Notify("READY=1");
  // With neither "/" nor "@" in front, SendTo fails and Notify must swallow that.
  setenv("NOTIFY_SOCKET", "no-such-socket", 1);
  Notify("READY=1");
  setenv("NOTIFY_SOCKET", name.c_str(), 1);
  Notify("STOPPING=1");
  unsetenv("NOTIFY_SOCKET");

  // Only the datagram sent while the variable named the socket arrives.
  EXPECT_EQ(manager.Receive(), "STOPPING=1");
  // Waits the full second, to show that none of the earlier calls reached the listener.
  EXPECT_EQ(manager.Receive(), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::notify
