#include "grpcconn/keepalive.h"

#include <grpc/support/sync.h>
#include <grpcpp/version_info.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "logging/logger.h"

// gRPC sets a channel's socket options through a socket mutator, which the
// public ChannelArguments::SetSocketMutator takes, but whose type gRPC
// declares only in its own sources. It is mirrored here as gRPC 1.51
// declares it: a mutator starts with its table of operations and its
// reference count, and a table whose mutate_fd_2 is null has mutate_fd
// called for each new socket. The binary links gRPC statically, so the
// layout is fixed by the gRPC it was built with, which is checked here.
static_assert(GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR == 51,
              "the socket mutator mirrors gRPC 1.51's; check it against this "
              "gRPC's src/core/lib/iomgr/socket_mutator.h");

struct grpc_socket_mutator_vtable {
  bool (*mutate_fd)(int fd, grpc_socket_mutator* mutator);
  int (*compare)(grpc_socket_mutator* a, grpc_socket_mutator* b);
  void (*destroy)(grpc_socket_mutator* mutator);
  bool (*mutate_fd_2)(const void* info, grpc_socket_mutator* mutator);
};

struct grpc_socket_mutator {
  const grpc_socket_mutator_vtable* vtable;
  gpr_refcount refcount;
};

void grpc_socket_mutator_init(grpc_socket_mutator* mutator,
                              const grpc_socket_mutator_vtable* vtable);

namespace tarnwick::grpcconn {
namespace {

constexpr int kIdleSeconds = 30;
constexpr int kProbeIntervalSeconds = 10;
constexpr int kProbes = 3;

const grpc_socket_mutator_vtable kKeepalive = {
    .mutate_fd =
        [](int fd, grpc_socket_mutator*) {
          // A Unix socket (a "unix:" target) has no TCP options to set.
          int domain = 0;
          socklen_t size = sizeof domain;
          if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
              domain != AF_INET && domain != AF_INET6) {
            return true;
          }
          return MutateSocket(fd);
        },
    .compare = [](grpc_socket_mutator*, grpc_socket_mutator*) { return 0; },
    // The one mutator lives as long as the process.
    .destroy = [](grpc_socket_mutator*) {},
    .mutate_fd_2 = nullptr,
};

grpc_socket_mutator* Mutator() {
  static grpc_socket_mutator* const mutator = [] {
    static grpc_socket_mutator m;
    grpc_socket_mutator_init(&m, &kKeepalive);
    return &m;
  }();
  return mutator;
}

}  // namespace

std::string SetTcpKeepalive(int fd, SetSocketOption set) {
  const int on = 1;
  const unsigned int user_timeout =
      std::chrono::milliseconds(kDeadPathLimit).count();
  struct Option {
    const char* name;
    int level;
    int option;
    const void* value;
    socklen_t size;
  };
  const Option options[] = {
      {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on},
      {"TCP_KEEPIDLE", IPPROTO_TCP, TCP_KEEPIDLE, &kIdleSeconds,
       sizeof kIdleSeconds},
      {"TCP_KEEPINTVL", IPPROTO_TCP, TCP_KEEPINTVL, &kProbeIntervalSeconds,
       sizeof kProbeIntervalSeconds},
      {"TCP_KEEPCNT", IPPROTO_TCP, TCP_KEEPCNT, &kProbes, sizeof kProbes},
      {"TCP_USER_TIMEOUT", IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout,
       sizeof user_timeout},
  };
  std::string failed;
  for (const Option& o : options) {
    if (set(fd, o.level, o.option, o.value, o.size) == 0) continue;
    const int error = errno;
    if (!failed.empty()) failed += ", ";
    failed += o.name;
    failed += ": ";
    failed += std::strerror(error);
  }
  return failed;
}

bool MutateSocket(int fd, SetSocketOption set) {
  const std::string failed = SetTcpKeepalive(fd, set);
  static std::atomic<bool> logged{false};
  if (!failed.empty() && !logged.exchange(true)) {
    logging::StandardError().Error(
        "failed to set keepalive on note-server connections",
        {{"err", failed}});
  }
  return true;
}

void UseTcpKeepalive(grpc::ChannelArguments& args) {
  // The arguments own one reference, which the mutator's no-op destroy
  // lets go of; each channel made from them takes its own.
  gpr_ref(&Mutator()->refcount);
  args.SetSocketMutator(Mutator());
}

}  // namespace tarnwick::grpcconn
