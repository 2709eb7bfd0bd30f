// ParseTarget reads a note-server address as operators write it and turns it
// into the target that the gRPC C++ client dials.
//
// Accepted forms: "host:port" (the usual one, dialled as given), the schemes
// "passthrough:///host:port", "dns:///host:port", "dns://resolver/host:port",
// "unix:path", "unix:///path" and "unix-abstract:name". A word before a colon
// that is none of these schemes is part of a host:port address.
//
// Pure function; safe from any thread.

#ifndef TARNWICK_GRPCCONN_TARGET_H_
#define TARNWICK_GRPCCONN_TARGET_H_

#include <string>
#include <string_view>

#include "error/error.h"

namespace tarnwick::grpcconn {

struct DialTarget {
  // The target for grpc::CreateCustomChannel. Empty when the address names
  // no endpoint (an empty address, a host without a port): every call then
  // fails, which is how such an address shows.
  std::string uri;
  // Host and port that a proxy decision is about; empty host for local
  // sockets and endpoint-less addresses, which are never proxied.
  std::string host;
  int port = 0;
};

// The dial target for `address`, or an error for an address that cannot be
// parsed: a control character, or a port that is not a number from 1 to
// 65535.
Result<DialTarget> ParseTarget(std::string_view address);

}  // namespace tarnwick::grpcconn

#endif  // TARNWICK_GRPCCONN_TARGET_H_
