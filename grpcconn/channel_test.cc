#include "grpcconn/channel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/connect_proxy.h"
#include "tests/fakes/fake_note_server.h"

namespace tarnwick::grpcconn {
namespace {

bool Connects(const std::shared_ptr<grpc::Channel>& channel) {
  return channel->WaitForConnected(std::chrono::system_clock::now() +
                                   std::chrono::seconds(10));
}

TEST(OpenChannelTest, ProxiesItCannotUseAreRefusedWhenTheyApply) {
  const std::string kind_error =
      " proxy: its connection needs an http:// proxy (HTTP CONNECT)";
  struct Case {
    std::string https_proxy;
    std::string no_proxy;
    std::string address;
    std::string error;  // "" when the channel opens
  };
  const Case cases[] = {
      {"https://proxy.corp", "", "notes.example:5230",
       "the note server cannot be reached through a \"https\"" + kind_error},
      {"SOCKS5://u:secret@proxy.corp:1080", "", "10.1.2.3:5230",
       "the note server cannot be reached through a \"socks5\"" + kind_error},
      {"socks4a://proxy.corp", "", "dns:///notes.example:5230",
       "the note server cannot be reached through a \"socks4a\"" + kind_error},
      {"ftp://proxy.corp", "", "notes.example:5230",
       "the note server cannot be reached through a \"ftp\"" + kind_error},
      {"http://u:sec/ret@proxy.corp:1", "", "notes.example:5230",
       "invalid proxy URL: Port number was not a decimal number between 0 "
       "and 65535"},
      {"http://u:secret@pro%2fxy.corp:1", "", "notes.example:5230",
       "invalid proxy URL: Bad hostname"},
      // Not used by this connection: nothing to refuse.
      {"socks5://proxy.corp", "notes.example", "notes.example:5230", ""},
      {"socks5://proxy.corp", "", "127.0.0.1:5230", ""},
      {"socks5://proxy.corp", "", "localhost:5230", ""},
      {"socks5://proxy.corp", "", "unix:///run/notes.sock", ""},
      {"socks5://proxy.corp", "", "", ""},
      {"http://proxy.corp", "", "notes.example:5230", ""},
      {"proxy.corp:3128", "", "notes.example:5230", ""},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<grpc::Channel>> channel =
        OpenChannel(c.address, {c.https_proxy, c.no_proxy});
    if (c.error.empty()) {
      EXPECT_TRUE(channel) << c.https_proxy << " " << c.address << ": "
                           << channel.error().text();
    } else {
      ASSERT_FALSE(channel) << c.https_proxy << " " << c.address;
      EXPECT_EQ(channel.error().text(), c.error);
    }
  }
}

// The connection goes through the proxy to the address as written and
// carries libcurl's Proxy-Authorization for the URL, whatever the password
// holds; without user-info it carries none.
TEST(OpenChannelTest, ReachesTheServerThroughTheProxyWithItsCredentials) {
  // As the bot does at start-up: no proxy variable of the test's own
  // environment may steer gRPC.
  proxy::Environment::SettleProcess();
  auto server = fakes::FakeNoteServer::Start({});
  ASSERT_TRUE(server) << server.error().text();
  auto proxy =
      fakes::ConnectProxy::Start(std::stoi((*server)->address().substr(10)));
  ASSERT_TRUE(proxy) << proxy.error().text();
  const std::string at = "@127.0.0.1:" + std::to_string((*proxy)->port());
  struct Case {
    std::string url;
    std::string want;  // the Proxy-Authorization value
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string((*proxy)->port()), ""},
      {"127.0.0.1:" + std::to_string((*proxy)->port()), ""},
      {"http://user:p%40ss" + at, "Basic dXNlcjpwQHNz"},
      {"http://us%40er:p%3A%2F%25%23%3F%20" + at, "Basic dXNAZXI6cDovJSM/IA=="},
      {"http://user:p:ss" + at, "Basic dXNlcjpwOnNz"},
      {"http://user" + at, "Basic dXNlcjo="},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    (*proxy)->RequireAuthorization(c.want);
    // A new authority each time, so that no connection is shared.
    const std::string address =
        "notes" + std::to_string(++n) + ".example.invalid:5230";
    Result<std::shared_ptr<grpc::Channel>> channel =
        OpenChannel(address, {c.url, ""});
    ASSERT_TRUE(channel) << channel.error().text();
    EXPECT_TRUE(Connects(*channel));
    ASSERT_FALSE((*proxy)->authorities().empty());
    EXPECT_EQ((*proxy)->authorities().back(), address);
    EXPECT_EQ((*proxy)->authorizations().back(), c.want);
  }
}

// The sockets of this process connected to `port` on loopback.
std::vector<int> SocketsTo(int port) {
  std::vector<int> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename());
    // gRPC's sockets are IPv6 ones that reach IPv4 addresses too.
    sockaddr_in6 peer{};
    socklen_t size = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0 &&
        peer.sin6_family == AF_INET6 && ntohs(peer.sin6_port) == port) {
      fds.push_back(fd);
    }
  }
  return fds;
}

// The channel's connection probes an idle path and gives up one that
// acknowledges nothing for a minute, so that a call on a dead path ends.
TEST(OpenChannelTest, ItsConnectionsNoticeADeadPath) {
  proxy::Environment::SettleProcess();
  auto server = fakes::FakeNoteServer::Start({});
  ASSERT_TRUE(server) << server.error().text();
  Result<std::shared_ptr<grpc::Channel>> channel =
      OpenChannel((*server)->address(), {});
  ASSERT_TRUE(channel) << channel.error().text();
  ASSERT_TRUE(Connects(*channel));
  const std::vector<int> fds =
      SocketsTo(std::stoi((*server)->address().substr(10)));
  ASSERT_EQ(fds.size(), 1u);
  const auto option = [fd = fds[0]](int level, int name) {
    unsigned int value = 0;
    socklen_t size = sizeof value;
    EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
    return value;
  };
  EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1u);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 30u);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10u);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3u);
  EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 60000u);
}

}  // namespace
}  // namespace tarnwick::grpcconn
