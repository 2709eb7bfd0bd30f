#include "telegram/api_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

namespace tarnwick::telegram {
namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The part `what` of `url`, or nothing when the URL has none.
std::optional<std::string> Part(const Url& url, CURLUPart what) {
  char* part = nullptr;
  if (curl_url_get(url.get(), what, &part, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string value(part);
  curl_free(part);
  return value;
}

}  // namespace

Result<std::string> CheckApiUrl(std::string_view text) {
  const auto refused = [](std::string_view why) {
    return Fail(
        "TELEGRAM_API_URL must be an http:// or https:// URL of a host and "
        "an optional port, without a path, query or user-info: " +
        std::string(why));
  };
  // White space around the value, as a unit file or a shell export leaves
  // it, is not part of it.
  constexpr std::string_view kBlank = " \t\r\n";
  const size_t first = text.find_first_not_of(kBlank);
  const size_t last = text.find_last_not_of(kBlank);
  const std::string value(first == std::string_view::npos
                              ? std::string_view()
                              : text.substr(first, last - first + 1));
  if (value.find_first_of(std::string_view(" \t\r\n\0", 5)) !=
      std::string::npos) {
    return refused("it holds white space or a NUL byte");
  }
  Url url(curl_url(), curl_url_cleanup);
  if (!url) return refused("out of memory");
  if (curl_url_set(url.get(), CURLUPART_URL, value.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return refused("it is not a URL with a scheme and a host");
  }
  const std::optional<std::string> scheme = Part(url, CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return refused("its scheme is neither http nor https");
  }
  if (Part(url, CURLUPART_USER) || Part(url, CURLUPART_PASSWORD) ||
      Part(url, CURLUPART_OPTIONS)) {
    return refused("it has user-info");
  }
  if (Part(url, CURLUPART_PATH).value_or("/") != "/") {
    return refused("it has a path");
  }
  if (Part(url, CURLUPART_QUERY)) return refused("it has a query");
  if (Part(url, CURLUPART_FRAGMENT)) return refused("it has a fragment");
  const std::optional<std::string> host = Part(url, CURLUPART_HOST);
  if (!host || host->empty()) return refused("it has no host");
  std::string base = *scheme + "://" + *host;
  if (const std::optional<std::string> port = Part(url, CURLUPART_PORT)) {
    if (*port == "0") return refused("its port is 0");
    base += ":" + *port;
  }
  return base;
}

}  // namespace tarnwick::telegram
