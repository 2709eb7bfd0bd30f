// OpenChannel makes the one gRPC client connection to the note server:
// plain HTTP/2 without TLS, connected in the background on first use and
// again after a loss, through the HTTPS proxy that the environment names for
// the server's host unless the host is exempt.
//
// The returned channel is thread-safe and lives as long as any holder.

#ifndef TARNWICK_GRPCCONN_CHANNEL_H_
#define TARNWICK_GRPCCONN_CHANNEL_H_

#include <grpcpp/channel.h>

#include <memory>
#include <string_view>

#include "error/error.h"
#include "proxy/proxy.h"

namespace tarnwick::grpcconn {

// A channel to `address` (see ParseTarget for the accepted forms). Does not
// wait for the server. Fails for an address that cannot be parsed, and when
// the connection would go through a proxy that it cannot use: one that is
// not an http:// proxy, or a proxy URL that cannot be read. No error text
// holds the proxy's credentials.
Result<std::shared_ptr<grpc::Channel>> OpenChannel(
    std::string_view address, const proxy::Environment& proxies);

// Silences gRPC's own log output, which would otherwise mix its lines into
// ours, unless the operator asked for it by setting GRPC_VERBOSITY. Call
// after .env is loaded and before gRPC is first used.
void QuietGrpcLogging();

}  // namespace tarnwick::grpcconn

#endif  // TARNWICK_GRPCCONN_CHANNEL_H_
