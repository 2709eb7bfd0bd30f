// The proxy policy for outgoing connections to HTTPS-class peers (the Bot
// API, the note server): which proxy, if any, a connection to a host and
// port goes through, decided from the standard proxy variables.
//
// HTTPS_PROXY names the proxy; NO_PROXY exempts hosts; localhost and
// loopback addresses are always reached directly. HTTP_PROXY is never
// consulted: no peer of this process is plain HTTP.
//
// Environment is a plain value; ForHost is a pure function, safe from any
// thread. Environment::SettleProcess is for the main thread at start-up.

#ifndef TARNWICK_PROXY_PROXY_H_
#define TARNWICK_PROXY_PROXY_H_

#include <string>
#include <string_view>

namespace tarnwick::proxy {

// The proxy settings of the process. An empty text means "not set".
struct Environment {
  std::string https_proxy;  // HTTPS_PROXY, else https_proxy.
  // NO_PROXY, else no_proxy: comma-separated entries, each "*", a domain
  // (matching itself and its subdomains, with or without a leading "." or
  // "*."), an IP address or a CIDR block, optionally with ":port".
  std::string no_proxy;

  // Reads the variables once from the process environment, white space
  // around each value removed (a unit file or a shell export can leave a
  // blank, a tab or a CR there); an upper-case variable whose value is then
  // empty counts as unset.
  static Environment FromProcess();

  // Reads the variables as FromProcess does and leaves the result in the
  // environment in the one spelling that this process reads (HTTPS_PROXY,
  // NO_PROXY), removing the lower-case variables that gRPC would otherwise
  // apply by rules of its own (https_proxy, http_proxy, grpc_proxy,
  // no_proxy, no_grpc_proxy). Later FromProcess calls read the same policy.
  // Changes the environment: call on the main thread before any other
  // thread runs.
  static Environment SettleProcess();
};

// The proxy URL for a connection to `host`:`port` ("http://" put in front
// of a value without a scheme), or "" for a direct connection. `host` is a
// name or an address, IPv6 with or without brackets.
std::string ForHost(const Environment& env, std::string_view host, int port);

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_PROXY_H_
