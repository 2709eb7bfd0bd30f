#include "grpcconn/channel.h"

#include <grpc/support/log.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cctype>
#include <cstdlib>

#include "grpcconn/keepalive.h"
#include "grpcconn/target.h"
#include "proxy/url.h"
#include "text/quote.h"

namespace tarnwick::grpcconn {
namespace {

// The channel argument with which gRPC's HTTP CONNECT handshaker adds
// headers to its CONNECT request: "Name:value" lines joined by "\n". gRPC
// 1.51 reads it but does not publish its name.
constexpr char kConnectHeaders[] = "grpc.http_connect_headers";

// Points `args` at the proxy of `proxy_url` so that gRPC reaches the same
// proxy, with the same credentials, as libcurl does with that URL. gRPC is
// handed the proxy's host and port alone and the credentials as a header of
// ours: its own reading of a URL's user-info splits it at every "@", so an
// escaped "@" in a password would make it drop the proxy, and it would
// default a missing port to 443 where libcurl takes 1080. Its HTTP CONNECT
// is all it can do: any other kind of proxy is refused, never bypassed.
Result<void> UseProxy(const std::string& proxy_url,
                      grpc::ChannelArguments& args) {
  Result<proxy::ProxyUrl> url = proxy::ParseProxyUrl(proxy_url);
  if (!url) return Fail(url.error());
  if (url->scheme != "http") {
    return Fail("the note server cannot be reached through a " +
                text::Quote(url->scheme) +
                " proxy: its connection needs an http:// proxy (HTTP CONNECT)");
  }
  // A host that libcurl would take but gRPC would read otherwise (one
  // percent-decoded into a "/", say) is no proxy either can reach.
  for (const char c : url->host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) &&
        std::string_view("-._[]:").find(c) == std::string_view::npos) {
      return Fail("invalid proxy URL: Bad hostname");
    }
  }
  args.SetString(GRPC_ARG_HTTP_PROXY,
                 "http://" + url->host + ":" + std::to_string(url->port));
  if (const std::string auth = proxy::BasicAuthorization(*url); !auth.empty()) {
    args.SetString(kConnectHeaders, "Proxy-Authorization:" + auth);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<grpc::Channel>> OpenChannel(
    std::string_view address, const proxy::Environment& proxies) {
  Result<DialTarget> target = ParseTarget(address);
  if (!target) return Fail(target.error());

  grpc::ChannelArguments args;
  // Channelz counts and times every call for an admin service that this
  // process does not serve: per-call work that nothing reads.
  args.SetInt(GRPC_ARG_ENABLE_CHANNELZ, 0);
  // gRPC's own reconnect back-off would grow to two minutes while the
  // server is down, and fail every call until it ends, long after the
  // server is back; ten seconds costs one connect attempt as often.
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 10000);
  UseTcpKeepalive(args);
  // gRPC would apply its own reading of the proxy variables (lower case
  // only, http_proxy included, loopback not exempt); the decision is ours.
  const std::string proxy =
      target->host.empty()
          ? std::string()
          : proxy::ForHost(proxies, target->host, target->port);
  if (proxy.empty()) {
    args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  } else if (Result<void> used = UseProxy(proxy, args); !used) {
    return Fail(used.error());
  }
  return grpc::CreateCustomChannel(target->uri,
                                   grpc::InsecureChannelCredentials(), args);
}

void QuietGrpcLogging() {
  if (std::getenv("GRPC_VERBOSITY") != nullptr) return;
  gpr_set_log_function([](gpr_log_func_args*) {});
}

}  // namespace tarnwick::grpcconn
