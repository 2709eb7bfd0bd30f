#include "grpcconn/channel.h"

#include <grpc/support/log.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cctype>
#include <cstdlib>
#include <thread>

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

// Keeps one thread waiting on `channel`'s state for the rest of the
// process. The synchronous calls of the bot poll gRPC's sockets only while a
// call runs, and gRPC's backup poller only every five seconds, so a
// connection that the server or a proxy closes while idle would otherwise
// be noticed by the next call, which then fails. A thread waiting in a
// completion queue polls those sockets all the time, asleep until something
// happens on them: the close is handled when it arrives, at no cost while
// nothing does.
void WatchForever(std::shared_ptr<grpc::Channel> channel) {
  std::thread([channel = std::move(channel)] {
    grpc::CompletionQueue queue;
    void* tag;
    bool ok;
    do {
      channel->NotifyOnStateChange(channel->GetState(false),
                                   gpr_inf_future(GPR_CLOCK_REALTIME), &queue,
                                   nullptr);
    } while (queue.Next(&tag, &ok));
  }).detach();
}

}  // namespace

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
  } else if (Result<void> used = UseProxy(proxy, args); !used) {
    return Fail(used.error());
  }
  std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      target->uri, grpc::InsecureChannelCredentials(), args);
  WatchForever(channel);
  return channel;
}

void QuietGrpcLogging() {
  if (std::getenv("GRPC_VERBOSITY") != nullptr) return;
  gpr_set_log_function([](gpr_log_func_args*) {});
}

}  // namespace tarnwick::grpcconn
