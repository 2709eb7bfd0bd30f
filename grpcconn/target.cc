/*
 * Sorts an address by the word before its first colon. Local socket schemes keep the address
 * whole; the TCP forms are cut down to an endpoint, split into host and port, and given the URI
 * scheme that suits the host. An address without an endpoint yields an empty DialTarget, not an
 * error.
 */
#include "grpcconn/target.h"

#include <arpa/inet.h>

#include <charconv>

#include "text/quote.h"

namespace tarnwick::grpcconn {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// The scheme of `address` ("dns" of "dns:///x"), or empty when it has none.
std::string_view SchemeOf(std::string_view address) {
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(address[i], i == 0)) return {};
  }
  return address.substr(0, colon);
}

// What follows "scheme:" with a "//authority/" prefix removed; `authority`
// receives that authority.
std::string_view EndpointOf(std::string_view rest,
                            std::string_view& authority) {
  if (!rest.starts_with("//")) return rest;
  rest.remove_prefix(2);
  // In "///notes:1" this slash is at 0, so the authority is empty and the endpoint "notes:1".
  // Without a slash, all of it is authority and the endpoint is empty.
  const size_t slash = rest.find('/');
  authority = rest.substr(0, slash);
  return slash == std::string_view::npos ? std::string_view{}
                                         : rest.substr(slash + 1);
}

Error Invalid(std::string_view address, std::string_view reason) {
  return Error("invalid target " + text::Quote(address) + ": " +
               std::string(reason));
}

// Splits "host:port" or "[v6]:port" of a TCP endpoint and builds the target
// that dials it as given: IP literals directly, names through the resolver.
Result<DialTarget> TcpTarget(std::string_view address,
                             std::string_view endpoint) {
  std::string_view host;
  std::string_view port;
  bool bracketed = false;
  if (endpoint.starts_with('[')) {
    const size_t close = endpoint.find(']');
    if (close == std::string_view::npos) {
      return Fail(Invalid(address, "missing ']' in address"));
    }
    host = endpoint.substr(1, close - 1);
    bracketed = true;
    std::string_view after = endpoint.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':')
        return Fail(Invalid(address, "unexpected text after ']'"));
      port = after.substr(1);
    } else {
      return DialTarget{};
    }
  } else {
    const size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos) return DialTarget{};
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
    // Splitting "::1:5230" at its last colon leaves the host "::1"; without brackets the whole
    // could as well be one IPv6 address, so it is refused.
    if (host.find(':') != std::string_view::npos) {
      return Fail(Invalid(address, "too many colons in address"));
    }
  }
  int number = 0;
  const auto [end, ec] =
      std::from_chars(port.data(), port.data() + port.size(), number);
  // from_chars stops at the first non-digit without an error, so "80x" is caught only by comparing
  // `end`.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
      number < 1 || number > 65535) {
    return Fail(Invalid(address, "port must be a number from 1 to 65535"));
  }

  DialTarget target;
  target.host = std::string(host);
  target.port = number;
  const std::string hostport = std::string(endpoint);
  unsigned char buf[16];
  // inet_pton reads up to a NUL, which the view does not have at the host's end.
  const std::string host_str(host);
  if (inet_pton(AF_INET, host_str.c_str(), buf) == 1) {
    target.uri = "ipv4:" + hostport;
  } else if (bracketed && inet_pton(AF_INET6, host_str.c_str(), buf) == 1) {
    target.uri = "ipv6:" + hostport;
  } else {
    target.uri = "dns:///" + hostport;
  }
  return target;
}

}  // namespace

Result<DialTarget> ParseTarget(std::string_view address) {
  for (const char c : address) {
    const auto b = static_cast<unsigned char>(c);
    // As a signed char, a UTF-8 byte from 0x80 up would be negative and count as a control
    // character.
    if (b < 0x20 || b == 0x7F) {
      return Fail(Invalid(address, "control character in address"));
    }
  }
  const std::string_view scheme = SchemeOf(address);
  const std::string_view rest =
      scheme.empty() ? address : address.substr(scheme.size() + 1);
  if (scheme == "unix" || scheme == "unix-abstract") {
    if (rest.empty()) return DialTarget{};
    DialTarget target;
    target.uri = std::string(address);
    return target;
  }
  std::string_view authority;
  if (scheme == "dns") {
    Result<DialTarget> target = TcpTarget(address, EndpointOf(rest, authority));
    // TcpTarget has checked the endpoint and filled host and port; its URI is replaced by the
    // address as written, which keeps a named resolver. An empty URI stays empty.
    if (target && !target->uri.empty()) target->uri = std::string(address);
    return target;
  }
  if (scheme == "passthrough") {
    return TcpTarget(address, EndpointOf(rest, authority));
  }
  if (address.empty()) return DialTarget{};
  return TcpTarget(address, address);
}

}  // namespace tarnwick::grpcconn
