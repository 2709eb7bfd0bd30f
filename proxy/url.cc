#include "proxy/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>

#include "text/quote.h"

namespace tarnwick::proxy {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// One part of `url`, or nothing when the URL lacks it.
std::optional<std::string> Part(CURLU* url, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

std::string Base64(std::string_view in) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    const size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) {
      group <<= 8;
      if (j < n) group |= static_cast<unsigned char>(in[i + j]);
    }
    for (size_t j = 0; j < 4; ++j) {
      out += j <= n ? kDigits[(group >> (18 - 6 * j)) & 0x3f] : '=';
    }
  }
  return out;
}

}  // namespace

Result<ProxyUrl> ParseProxyUrl(std::string_view url) {
  UrlHandle parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return Fail("out of memory");
  // The flags with which libcurl reads its proxy setting: any scheme, and
  // http:// for a value without one.
  const std::string text(url);
  if (const CURLUcode rc =
          curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(),
                       CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
      rc != CURLUE_OK) {
    return Fail(std::string("invalid proxy URL: ") + curl_url_strerror(rc));
  }
  ProxyUrl out;
  out.scheme = Part(parsed.get(), CURLUPART_SCHEME, 0).value_or("");
  out.host = Part(parsed.get(), CURLUPART_HOST, CURLU_URLDECODE).value_or("");
  out.user = Part(parsed.get(), CURLUPART_USER, CURLU_URLDECODE);
  out.password =
      Part(parsed.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  if (const std::optional<std::string> port =
          Part(parsed.get(), CURLUPART_PORT, 0)) {
    std::from_chars(port->data(), port->data() + port->size(), out.port);
  } else {
    out.port = out.scheme == "https" ? 443 : 1080;
  }
  return out;
}

Result<ProxyUrl> CheckProxyUrl(std::string_view url) {
  Result<ProxyUrl> parsed = ParseProxyUrl(url);
  if (!parsed) return parsed;
  const std::string& scheme = parsed->scheme;
  if (scheme == "http" || scheme == "socks4" || scheme == "socks4a" ||
      scheme == "socks5" || scheme == "socks5h") {
    return parsed;
  }
  if (scheme == "https") {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (info != nullptr && (info->features & CURL_VERSION_HTTPS_PROXY) != 0) {
      return parsed;
    }
    return Fail("this libcurl cannot use an https:// proxy");
  }
  // The scheme is the one part shown: it names the mistake, and no password
  // can stand in it.
  return Fail("unsupported proxy scheme " + text::Quote(scheme) +
              ": use http, https, socks4, socks4a, socks5 or socks5h");
}

std::vector<Secret> UserInfoSecrets(const ProxyUrl& url) {
  std::vector<Secret> secrets;
  // An empty user-info hides nothing, and its ":" would hide every colon.
  if (!url.user || (url.user->empty() && url.password.empty())) {
    return secrets;
  }
  secrets.push_back({*url.user + ":" + url.password, "<user-info>"});
  if (!url.password.empty()) {
    secrets.push_back({url.password, "<password>"});
  } else if (!url.user->empty()) {
    secrets.push_back({*url.user, "<user>"});
  }
  return secrets;
}

std::string BasicAuthorization(const ProxyUrl& url) {
  if (!url.user) return "";
  return "Basic " + Base64(*url.user + ":" + url.password);
}

}  // namespace tarnwick::proxy
