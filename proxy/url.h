// ProxyUrl is a proxy URL taken apart the way libcurl takes apart the value
// it is given as its proxy, so that a connection made by other means (the
// gRPC channel to the note server) reaches the same proxy, on the same port,
// with the same credentials as the Bot API's connections.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_PROXY_URL_H_
#define TARNWICK_PROXY_URL_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace tarnwick::proxy {

struct ProxyUrl {
  std::string scheme = {};  // Lower case: "http", "https", "socks5", ...
  std::string host = {};    // A name or an address; IPv6 in brackets.
  int port = 0;  // As written, else libcurl's default for the scheme.
  // The user-info, percent-decoded; no user when the URL has no "@".
  std::optional<std::string> user = {};
  std::string password = {};
};

// `url` taken apart, a value without a scheme being an http:// proxy. Fails
// for a URL that libcurl refuses as a proxy; the error text holds no part of
// the URL.
Result<ProxyUrl> ParseProxyUrl(std::string_view url);

// `url` taken apart as ParseProxyUrl does, if libcurl can also use it: its
// scheme is http, https (with a libcurl built for HTTPS proxies), socks4,
// socks4a, socks5 or socks5h. Fails otherwise; the error text holds no part
// of the URL but its scheme. A proxy that passes cannot make libcurl quote
// it in an error text ("Unsupported proxy syntax in '...'").
Result<ProxyUrl> CheckProxyUrl(std::string_view url);

// A secret of `url` that no text may show, with the marker that stands in
// its place.
struct Secret {
  std::string value;
  std::string marker;
};

// The secrets of `url`'s user-info: "user:password" together, and the
// password alone (or the user alone, when there is no password, as some
// proxies take a key for a user name). None when there is no user-info, or
// an empty one.
std::vector<Secret> UserInfoSecrets(const ProxyUrl& url);

// The value of the Proxy-Authorization header that libcurl sends to the
// proxy of `url`: "Basic " and the base64 of user, ":" and password; empty
// when the URL carries no user-info.
std::string BasicAuthorization(const ProxyUrl& url);

}  // namespace tarnwick::proxy

#endif  // TARNWICK_PROXY_URL_H_
