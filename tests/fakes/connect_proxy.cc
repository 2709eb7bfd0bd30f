/*
 * Runs a CONNECT proxy whose Listener hands each client connection to ServeConnection. That reads
 * one request head, records it, picks a loopback port, and on success answers 200 and stays in
 * Pump until the tunnel ends. The records, the routes, the required credentials and the set of
 * open upstream sockets are shared with the test's threads under mu_. A request reads the routes
 * and credentials once, after its head has arrived, so a later change leaves an open tunnel as it
 * is.
 */
#include "tests/fakes/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

namespace tarnwick::fakes {
namespace {

// One send may take only part of the data, so the rest is sent again from where it stopped.
// MSG_NOSIGNAL makes a closed peer a false result here instead of a SIGPIPE that would end the
// test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The caller owns the returned descriptor; -1 means nothing is left open.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // The tunnel forwards each piece as it comes; Nagle's wait for an ACK
  // would add the peer's delayed-ACK time to every request.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Copies bytes both ways until either side ends or the listener stops.
void Pump(int a, int b, int wake_fd) {
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the data, so a stop ends the tunnel even while both sides keep sending.
    if (fds[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      // Not a test for POLLIN alone: poll also reports hang-ups and errors unasked, and the recv
      // below turns those into a return.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      if (!SendAll(fds[1 - i].fd,
                   std::string_view(buf, static_cast<size_t>(n)))) {
        return;
      }
    }
  }
}

// The value of the Proxy-Authorization field of a request head, or "".
std::string AuthorizationOf(std::string_view head) {
  // Lower case, as only the head's characters are folded. The leading line break ties the match to
  // the start of a field.
  constexpr std::string_view kName = "\r\nproxy-authorization:";
  for (size_t line = head.find("\r\n"); line != std::string_view::npos;
       line = head.find("\r\n", line + 2)) {
    // Later lines leave even fewer characters, so the search can end; this also keeps head[line +
    // i] in range.
    if (head.size() - line < kName.size()) break;
    bool match = true;
    for (size_t i = 0; i < kName.size() && match; ++i) {
      match =
          std::tolower(static_cast<unsigned char>(head[line + i])) == kName[i];
    }
    if (!match) continue;
    std::string_view value = head.substr(line + kName.size());
    value = value.substr(0, value.find("\r\n"));
    while (value.starts_with(' ') || value.starts_with('\t')) {
      value.remove_prefix(1);
    }
    return std::string(value);
  }
  return "";
}

}  // namespace

Result<std::unique_ptr<ConnectProxy>> ConnectProxy::Start(int target_port) {
  std::unique_ptr<ConnectProxy> proxy(new ConnectProxy(target_port));
  // The callback gets the Listener as an argument because a connection could come before listener_
  // is set.
  Result<std::unique_ptr<Listener>> listener = Listener::Start(
      [p = proxy.get()](Listener& l, int fd) { p->ServeConnection(l, fd); });
  if (!listener) return Fail(listener.error());
  proxy->listener_ = std::move(*listener);
  return proxy;
}

ConnectProxy::ConnectProxy(int target_port) : target_port_(target_port) {}

ConnectProxy::~ConnectProxy() { listener_->Stop(); }

std::string ConnectProxy::url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

std::vector<std::string> ConnectProxy::authorities() const {
  std::lock_guard lock(mu_);
  return authorities_;
}

void ConnectProxy::RequireAuthorization(std::string value) {
  std::lock_guard lock(mu_);
  required_authorization_ = std::move(value);
}

std::vector<std::string> ConnectProxy::authorizations() const {
  std::lock_guard lock(mu_);
  return authorizations_;
}

// Shuts down without closing, as each descriptor belongs to its ServeConnection. That call erases
// it under mu_ before closing it, so no reused number is hit here.
void ConnectProxy::DropTunnels() {
  std::lock_guard lock(mu_);
  // Pump sees the upstream end and returns; the client's side is closed
  // with its connection.
  for (const int fd : upstreams_) ::shutdown(fd, SHUT_RDWR);
}

void ConnectProxy::Route(std::string authority, int port) {
  std::lock_guard lock(mu_);
  routes_.insert_or_assign(std::move(authority), port);
}

void ConnectProxy::ServeConnection(Listener& listener, int fd) {
  // The request head; the client sends nothing more before the answer.
  std::string head;
  char c;
  // Read byte by byte so that nothing after the blank line is taken from the tunnel's data. An
  // overlong or cut-off head ends the connection unanswered.
  while (!head.ends_with("\r\n\r\n")) {
    if (head.size() > 16384 || ::recv(fd, &c, 1, 0) != 1) return;
    head += c;
  }
  // For "CONNECT a.test:443 HTTP/1.1", sp1 is 7 and sp2 is 18, so the authority is the 10
  // characters from 8.
  const size_t sp1 = head.find(' ');
  const size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos ||
      head.compare(0, sp1, "CONNECT") != 0) {
    SendAll(fd,
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
    return;
  }
  int port = target_port_;
  bool refused = false;
  {
    // Both records are added under one lock, so they match by index, and a request refused below
    // is recorded too.
    std::lock_guard lock(mu_);
    authorities_.push_back(head.substr(sp1 + 1, sp2 - sp1 - 1));
    authorizations_.push_back(AuthorizationOf(head));
    if (auto it = routes_.find(authorities_.back()); it != routes_.end()) {
      port = it->second;
    }
    refused = !required_authorization_.empty() &&
              authorizations_.back() != required_authorization_;
  }
  if (refused) {
    SendAll(fd,
            "HTTP/1.1 407 Proxy Authentication Required\r\n"
            "Proxy-Authenticate: Basic realm=\"test\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  const int upstream = ConnectLoopback(port);
  if (upstream < 0) {
    SendAll(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  listener.Track(upstream);
  {
    std::lock_guard lock(mu_);
    upstreams_.insert(upstream);
  }
  if (SendAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n")) {
    Pump(fd, upstream, listener.wake_fd());
  }
  {
    std::lock_guard lock(mu_);
    upstreams_.erase(upstream);
  }
  // Forgotten before the close, since the system may give the same number to a new socket right
  // after it.
  listener.Forget(upstream);
  ::close(upstream);
}

}  // namespace tarnwick::fakes
