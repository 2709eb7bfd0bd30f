#include "grpcconn/keepalive.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cerrno>

namespace tarnwick::grpcconn {
namespace {

// setsockopt, but for TCP_USER_TIMEOUT, which this kernel "lacks".
int WithoutUserTimeout(int fd, int level, int name, const void* value,
                       socklen_t size) {
  if (level == IPPROTO_TCP && name == TCP_USER_TIMEOUT) {
    errno = ENOPROTOOPT;
    return -1;
  }
  return setsockopt(fd, level, name, value, size);
}

int Refused(int, int, int, const void*, socklen_t) {
  errno = EPERM;
  return -1;
}

int Option(int fd, int level, int name) {
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0);
  return value;
}

// An option the kernel or a sandbox refuses is named, the others are still
// set, and the socket is kept: a connection never fails for keepalive.
TEST(KeepaliveTest, WhatCanBeSetIsSetAndTheSocketIsKept) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(SetTcpKeepalive(fd, WithoutUserTimeout),
            "TCP_USER_TIMEOUT: Protocol not available");
  EXPECT_EQ(Option(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPIDLE), 30);
  EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(SetTcpKeepalive(fd), "");
  EXPECT_EQ(Option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 60000);
  EXPECT_TRUE(MutateSocket(fd, Refused));
  EXPECT_TRUE(MutateSocket(fd, WithoutUserTimeout));
  close(fd);
}

}  // namespace
}  // namespace tarnwick::grpcconn
