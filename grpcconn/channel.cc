#include "grpcconn/channel.h"

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cstdlib>

#include "grpcconn/target.h"

namespace tarnwick::grpcconn {

Result<std::shared_ptr<grpc::Channel>> OpenChannel(
    std::string_view address, const proxy::Environment& proxies) {
  Result<DialTarget> target = ParseTarget(address);
  if (!target) return Fail(target.error());

  grpc::ChannelArguments args;
  // gRPC would apply its own reading of the proxy variables (lower case
  // only, http_proxy included, loopback not exempt); the decision is ours.
  const std::string proxy =
      target->host.empty()
          ? std::string()
          : proxy::ForHost(proxies, target->host, target->port);
  if (proxy.empty()) {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  } else {
    args.SetString(GRPC_ARG_HTTP_PROXY, proxy);
  }
  return grpc::CreateCustomChannel(target->uri,
                                   grpc::InsecureChannelCredentials(), args);
}

void QuietGrpcLogging() {
  if (std::getenv("GRPC_VERBOSITY") != nullptr) return;
  gpr_set_log_function([](gpr_log_func_args*) {});
}

}  // namespace tarnwick::grpcconn
