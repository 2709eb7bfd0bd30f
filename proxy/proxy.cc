/*
 * Decides which proxy, if any, serves a connection to a host and port. FromProcess or
 * SettleProcess turns environment variables into an Environment, and ForHost works from that value
 * alone. ForHost settles localhost and loopback addresses first, then tries the NO_PROXY entries
 * through EntryMatches until one exempts the host; an empty result means no proxy. Names are
 * lower-cased and addresses parsed to 16 bytes, so different spellings still match.
 */
#include "proxy/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <optional>

namespace tarnwick::proxy {
namespace {

// An address as 16 bytes; IPv4 is held in its IPv4-mapped IPv6 form so that
// both spellings of one address compare equal.
using Address = std::array<unsigned char, 16>;

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) {
    s.remove_prefix(1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

std::optional<Address> ParseAddress(std::string_view text) {
  const std::string s(text);
  Address addr{};
  unsigned char v4[4];
  if (inet_pton(AF_INET, s.c_str(), v4) == 1) {
    addr[10] = 0xff;
    addr[11] = 0xff;
    std::copy(v4, v4 + 4, addr.begin() + 12);
    return addr;
  }
  if (inet_pton(AF_INET6, s.c_str(), addr.data()) == 1) return addr;
  return std::nullopt;
}

// Only the first 12 bytes are compared, so the zeros that fill the rest of kMapped do not matter.
bool IsV4(const Address& a) {
  static constexpr Address kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(a.begin(), a.begin() + 12, kMapped.begin());
}

bool IsLoopback(const Address& a) {
  if (IsV4(a)) return a[12] == 127;
  static constexpr Address kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 1};
  return a == kV6Loopback;
}

// Compares byte by byte and masks the last partial one: with 4 bits left the mask is 0xf0. With 0
// bits everything matches. `bits` must not exceed 128.
bool PrefixMatches(const Address& a, const Address& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    const int mask = bits >= 8 ? 0xff : (0xff << (8 - bits)) & 0xff;
    if ((a[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// The whole string must be a number. A minus sign is accepted and no range is checked, so callers
// do that; EntryMatches also uses this for prefix lengths.
std::optional<int> ParsePort(std::string_view s) {
  int port = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return port;
}

// Whether one NO_PROXY entry (already trimmed and lower-cased) exempts
// `host` (lower-cased, unbracketed) at `port`.
bool EntryMatches(std::string_view entry, std::string_view host,
                  const std::optional<Address>& host_addr, int port) {
  if (entry == "*") return true;
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const std::optional<Address> net = ParseAddress(entry.substr(0, slash));
    const std::optional<int> bits = ParsePort(entry.substr(slash + 1));
    if (!net || !bits || !host_addr) return false;
    const int max = IsV4(*net) ? 32 : 128;
    if (*bits < 0 || *bits > max) return false;
    if (IsV4(*net) != IsV4(*host_addr)) return false;
    return PrefixMatches(*host_addr, *net, *bits + (128 - max));
  }
  std::string_view name = entry;
  std::optional<int> entry_port;
  // Needs a non-empty entry, which ForHost ensures. Brackets separate an IPv6 address from its
  // port, as in "[::1]:443".
  if (entry.front() == '[') {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    const std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      entry_port = ParsePort(rest.substr(1));
      if (!entry_port) return false;
    }
  } else if (const size_t colon = entry.find(':');
             colon != std::string_view::npos &&
             entry.find(':', colon + 1) == std::string_view::npos) {
    // Just one colon means name and port. With two or more, the entry is taken as a bare IPv6
    // address without a port.
    name = entry.substr(0, colon);
    entry_port = ParsePort(entry.substr(colon + 1));
    if (!entry_port) return false;
  }
  if (name.empty()) return false;
  if (entry_port && *entry_port != port) return false;
  if (const std::optional<Address> addr = ParseAddress(name)) {
    return host_addr && *addr == *host_addr;
  }
  // "*.example.com", ".example.com" and "example.com" all become the last form, so each exempts
  // the domain itself and its subdomains.
  if (name.starts_with("*.")) name.remove_prefix(2);
  if (name.starts_with(".")) name.remove_prefix(1);
  if (name.empty()) return false;
  if (host == name) return true;
  // The dot check keeps "example.com" from matching "badexample.com", while "api.example.com"
  // matches.
  return host.size() > name.size() && host.ends_with(name) &&
         host[host.size() - name.size() - 1] == '.';
}

}  // namespace

Environment Environment::FromProcess() {
  Environment env;
  // Trim returns a view into the temporary string, which lives until the end of this statement,
  // long enough to be copied into the field.
  env.https_proxy = Trim(Getenv("HTTPS_PROXY"));
  if (env.https_proxy.empty()) env.https_proxy = Trim(Getenv("https_proxy"));
  env.no_proxy = Trim(Getenv("NO_PROXY"));
  if (env.no_proxy.empty()) env.no_proxy = Trim(Getenv("no_proxy"));
  return env;
}

Environment Environment::SettleProcess() {
  // Read before the variables are removed, or values set only in lower case would be lost.
  // Changing the environment is not thread-safe, so this must run while no other thread reads it.
  const Environment env = FromProcess();
  for (const char* name : {"https_proxy", "http_proxy", "grpc_proxy",
                           "no_proxy", "no_grpc_proxy"}) {
    unsetenv(name);
  }
  if (!env.https_proxy.empty())
    setenv("HTTPS_PROXY", env.https_proxy.c_str(), 1);
  if (!env.no_proxy.empty()) setenv("NO_PROXY", env.no_proxy.c_str(), 1);
  return env;
}

std::string ForHost(const Environment& env, std::string_view host, int port) {
  if (env.https_proxy.empty()) return "";
  const std::string name = Lower(StripBrackets(Trim(host)));
  if (name == "localhost") return "";
  const std::optional<Address> addr = ParseAddress(name);
  if (addr && IsLoopback(*addr)) return "";
  std::string_view rest = env.no_proxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // `entry` owns its lower-cased text because EntryMatches works on views into it. Without a
    // comma, substr takes all that is left.
    const std::string entry = Lower(Trim(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view()
                                           : rest.substr(comma + 1);
    if (!entry.empty() && EntryMatches(entry, name, addr, port)) return "";
  }
  if (env.https_proxy.find("://") != std::string::npos) return env.https_proxy;
  return "http://" + env.https_proxy;
}

}  // namespace tarnwick::proxy
