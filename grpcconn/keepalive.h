// Keepalive makes every TCP connection of the note-server channel notice a
// path that died in silence (a NAT or firewall that forgot the flow, a host
// or VPN that vanished), where neither end sends a reset: the kernel probes
// a connection idle for 30 s every 10 s, and gives a connection up once
// 60 s pass without an acknowledgement of a probe or of data sent. The
// calls on it then fail, and the channel connects anew for the next call.
// A live server that is slow to answer acknowledges the probes itself, at
// the kernel, so its calls are waited for as long as it takes. None of this
// reaches the server's HTTP/2 layer, which refuses a client that pings more
// often than every 5 minutes.
//
// Thread-safe; the settings are made once per process.

#ifndef TARNWICK_GRPCCONN_KEEPALIVE_H_
#define TARNWICK_GRPCCONN_KEEPALIVE_H_

#include <grpcpp/support/channel_arguments.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

namespace tarnwick::grpcconn {

// How long a connection may go without an acknowledgement before it is
// given up: a dead path is noticed within about this long.
inline constexpr std::chrono::seconds kDeadPathLimit{60};

// Makes the channel made with `args` set the keepalive options on each of
// its sockets.
void UseTcpKeepalive(grpc::ChannelArguments& args);

// What sets one socket option: setsockopt, or a test's stand-in.
using SetSocketOption = int (*)(int fd, int level, int name, const void* value,
                                socklen_t size);

// Sets each keepalive option on the TCP socket `fd` that `set` takes; what
// could not be set, as "TCP_KEEPIDLE: <reason>, ...", or empty.
std::string SetTcpKeepalive(int fd, SetSocketOption set = ::setsockopt);

// What the channel does with each new socket `fd`: sets what it can (a
// kernel or sandbox may lack an option) and keeps the socket whatever
// happens, logging once per process what could not be set.
bool MutateSocket(int fd, SetSocketOption set = ::setsockopt);

}  // namespace tarnwick::grpcconn

#endif  // TARNWICK_GRPCCONN_KEEPALIVE_H_
