#include "telegram/api_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "proxy/url.h"
#include "telegram/bot_url.h"
#include "telegram/decode.h"
#include "telegram/redact.h"

namespace tarnwick::telegram {
namespace {

std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

Error RequestError(std::string_view stage, std::string_view method,
                   Error cause) {
  std::string text =
      fmt::format("error {} for method {}, {}", stage, method, cause.text());
  return Error(std::move(text), std::move(cause));
}

// The length of a form boundary, and the characters it is drawn from.
constexpr size_t kBoundaryLength = 40;
constexpr std::string_view kBoundaryAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr std::string_view kFormType =
    "Content-Type: multipart/form-data; boundary=";

// An answer buffer this large or smaller is kept for the next call, which
// then reads its answer without allocating; a larger one (a batch of long
// texts) is let go, so that it does not stay held while the bot idles.
constexpr size_t kKeptAnswerCapacity = 16 * 1024;

size_t AppendBody(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// A new easy handle, libcurl's global state set up first, once.
CURL* NewEasyHandle() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  return init == CURLE_OK ? curl_easy_init() : nullptr;
}

struct Target {
  std::string host;
  int port = 0;
};

// The host and port of `url`, which must be an http or https URL.
Result<Target> ParseTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(),
                                                             curl_url_cleanup);
  if (!parsed) return Fail("out of memory");
  if (const CURLUcode rc =
          curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0);
      rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  const auto part = [&](CURLUPart which, unsigned flags) -> std::string {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, flags) != CURLUE_OK) {
      return "";
    }
    std::string out(value);
    curl_free(value);
    return out;
  };
  const std::string scheme = part(CURLUPART_SCHEME, 0);
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("unsupported protocol scheme {}", scheme));
  }
  Target target;
  target.host = part(CURLUPART_HOST, 0);
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), target.port);
  return target;
}

}  // namespace

ClientConfig ClientConfig::FromProcess(std::string base_url,
                                       std::string token) {
  ClientConfig config;
  config.base_url = std::move(base_url);
  config.token = std::move(token);
  config.proxy = proxy::Environment::FromProcess();
  config.ca_file = Getenv("SSL_CERT_FILE");
  config.ca_dir = Getenv("SSL_CERT_DIR");
  config.trust_store = TrustStore::Load(config.ca_file, config.ca_dir);
  return config;
}

ApiClient::ApiClient(ClientConfig config)
    : config_(std::move(config)),
      easy_(NewEasyHandle()),
      multi_(curl_multi_init()) {
  secrets_.Add(config_.token, "<token>");
  // The form is written here rather than by libcurl's MIME API, which
  // formats every part header and the boundary through its own printf. The
  // header's boundary is a placeholder of the right length until the first
  // call.
  form_headers_ = curl_slist_append(
      curl_slist_append(nullptr, "Expect:"),
      (std::string(kFormType) + std::string(kBoundaryLength, '-')).c_str());
  if (form_headers_ != nullptr && form_headers_->next != nullptr) {
    boundary_ = form_headers_->next->data + kFormType.size();
  }
  empty_headers_ =
      curl_slist_append(curl_slist_append(nullptr, "Expect:"), "Content-Type:");
  if (easy_ == nullptr) return;
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  // HTTP/1.1 on purpose: libcurl would negotiate HTTP/2 over TLS, and
  // Debian's libcurl 7.88 was seen failing every request after the first on
  // a reused HTTP/2 connection. One keep-alive HTTP/1.1 connection per
  // client serves the strictly sequential calls of its thread just as well.
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer_);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, BeforeSend);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, &sends_);
  // A trust store loaded once, when there is one, serves every connection
  // in place of the same store loaded by libcurl for each.
  const bool shared_store =
      config_.trust_store != nullptr && config_.trust_store->Use(easy_);
  // libcurl does not read SSL_CERT_FILE or SSL_CERT_DIR by itself, and it
  // keeps both halves of the store it was built with (Debian's: a bundle and
  // a directory) unless each is set. Naming either replaces the whole store,
  // for the Bot API and for an HTTPS proxy alike: the half not named is
  // unset (NULL), so certificates that an administrator meant to stop
  // trusting are not trusted through it.
  if (!shared_store && (!config_.ca_file.empty() || !config_.ca_dir.empty())) {
    const char* file =
        config_.ca_file.empty() ? nullptr : config_.ca_file.c_str();
    const char* dir = config_.ca_dir.empty() ? nullptr : config_.ca_dir.c_str();
    curl_easy_setopt(easy_, CURLOPT_CAINFO, file);
    curl_easy_setopt(easy_, CURLOPT_CAPATH, dir);
    curl_easy_setopt(easy_, CURLOPT_PROXY_CAINFO, file);
    curl_easy_setopt(easy_, CURLOPT_PROXY_CAPATH, dir);
  }
  // Every call goes to the same host, so the proxy is decided once, here,
  // and not by libcurl's own reading of the environment, which knows no
  // loopback exemption and would honour HTTP_PROXY for plain-HTTP servers.
  if (Result<Target> target = ParseTarget(config_.base_url)) {
    const std::string proxy =
        proxy::ForHost(config_.proxy, target->host, target->port);
    // libcurl quotes a proxy it cannot use in its error texts.
    if (Result<proxy::ProxyUrl> url = proxy::ParseProxyUrl(proxy);
        url && !proxy.empty()) {
      for (const proxy::Secret& secret : proxy::UserInfoSecrets(*url)) {
        secrets_.Add(secret.value, secret.marker);
      }
    }
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
  } else {
    base_url_error_ = target.error();
  }
}

ApiClient::~ApiClient() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(form_headers_);
  curl_slist_free_all(empty_headers_);
}

Result<nlohmann::json> ApiClient::Call(std::string_view method,
                                       const std::vector<Param>& params,
                                       std::chrono::milliseconds limit,
                                       std::stop_token stop, Resend resend) {
  Result<std::string_view> body = Exchange(method, params, limit, stop, resend);
  Result<nlohmann::json> result =
      body ? DecodeEnvelope(method, *body) : Fail(body.error());
  ShrinkAnswer();
  if (!result) return Fail(Redact(result.error(), secrets_));
  return result;
}

UpdatesAnswer ApiClient::GetUpdates(const std::vector<Param>& params,
                                    std::chrono::milliseconds limit,
                                    std::stop_token stop, bool keep_bodies) {
  Result<std::string_view> body =
      Exchange("getUpdates", params, limit, stop, Resend::kAllowed);
  UpdatesAnswer answer =
      body ? DecodeUpdatesAnswer("getUpdates", *body, keep_bodies)
           : UpdatesAnswer{.answered = false, .items = Fail(body.error())};
  ShrinkAnswer();
  if (!answer.items) {
    answer.items = Fail(Redact(answer.items.error(), secrets_));
  }
  return answer;
}

Result<int64_t> ApiClient::Send(std::string_view method,
                                const std::vector<Param>& params,
                                std::chrono::milliseconds limit,
                                std::stop_token stop, Resend resend) {
  Result<std::string_view> body = Exchange(method, params, limit, stop, resend);
  Result<int64_t> sent =
      body ? CheckEnvelope(method, *body) : Fail(body.error());
  ShrinkAnswer();
  if (!sent) return Fail(Redact(sent.error(), secrets_));
  return sent;
}

void ApiClient::ShrinkAnswer() {
  if (answer_.capacity() > kKeptAnswerCapacity) answer_ = std::string();
}

Result<std::string_view> ApiClient::Exchange(std::string_view method,
                                             const std::vector<Param>& params,
                                             std::chrono::milliseconds limit,
                                             std::stop_token stop,
                                             Resend resend) {
  if (easy_ == nullptr || multi_ == nullptr || boundary_ == nullptr ||
      empty_headers_ == nullptr) {
    return Fail(RequestError("create request", method,
                             Error("cannot initialise libcurl")));
  }
  if (base_url_error_) {
    return Fail(RequestError("create request", method, *base_url_error_));
  }
  if (url_method_ != method) {
    const std::string url = MethodUrl(config_.base_url, config_.token, method);
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    url_method_ = std::string(method);
  }
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  if (params.empty()) {
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, empty_headers_);
  } else {
    BuildForm(params);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, form_body_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(form_body_.size()));
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, form_headers_);
  }

  answer_.clear();
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &answer_);
  error_buffer_[0] = '\0';
  sends_ = {0, resend};
  const std::optional<CURLcode> code = Perform(stop);
  if (!code) {
    return Fail(RequestError("do request", method, Error("request cancelled")));
  }
  if (*code == CURLE_OK) return std::string_view(answer_);
  if (*code == CURLE_ABORTED_BY_CALLBACK && sends_.count > 1) {
    return Fail(RequestError(
        "do request", method,
        Error("connection closed before an answer; the request is not sent "
              "again, as the server may have received it")));
  }

  Error cause(error_buffer_[0] != '\0' ? error_buffer_
                                       : curl_easy_strerror(*code));
  if (*code == CURLE_URL_MALFORMAT || *code == CURLE_UNSUPPORTED_PROTOCOL) {
    return Fail(RequestError("create request", method, std::move(cause)));
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  // A status line came, so the failure hit the body.
  if (status != 0) {
    return Fail(RequestError("read response body", method, std::move(cause)));
  }
  return Fail(RequestError("do request", method, std::move(cause)));
}

// libcurl calls this each time a request is about to go out, on a new or a
// reused connection; a second call within one transfer is libcurl sending
// the request again.
int ApiClient::BeforeSend(void* sends, char*, char*, int, int) {
  auto& [count, resend] = *static_cast<Sends*>(sends);
  ++count;
  return count > 1 && resend == Resend::kNever ? CURL_PREREQFUNC_ABORT
                                               : CURL_PREREQFUNC_OK;
}

void ApiClient::BuildForm(const std::vector<Param>& params) {
  std::uniform_int_distribution<size_t> pick(0, kBoundaryAlphabet.size() - 1);
  for (size_t i = 0; i < kBoundaryLength; ++i) {
    boundary_[i] = kBoundaryAlphabet[pick(random_)];
  }
  const std::string_view boundary(boundary_, kBoundaryLength);
  form_body_.clear();
  for (const Param& param : params) {
    form_body_ += "--";
    form_body_ += boundary;
    form_body_ += "\r\nContent-Disposition: form-data; name=\"";
    form_body_ += param.name;
    form_body_ += "\"\r\n\r\n";
    form_body_ += param.value;
    form_body_ += "\r\n";
  }
  form_body_ += "--";
  form_body_ += boundary;
  form_body_ += "--\r\n";
}

std::optional<CURLcode> ApiClient::Perform(std::stop_token stop) {
  if (stop.stop_requested()) return std::nullopt;
  if (const CURLMcode mc = curl_multi_add_handle(multi_, easy_);
      mc != CURLM_OK) {
    return CURLE_FAILED_INIT;
  }
  // The wake-up makes the wait below return at once when stop is requested.
  const std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi_); });
  std::optional<CURLcode> result;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi_, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    int queued = 0;
    bool done = false;
    while (const CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || stop.stop_requested()) break;
    // libcurl shortens this wait to its own next timer; a stop wakes it.
    if (curl_multi_poll(multi_, nullptr, 0, 60000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  curl_multi_remove_handle(multi_, easy_);
  return result;
}

namespace {

// Where a download writes: the body, held to a limit.
struct DownloadSink {
  CURL* easy;
  size_t max_bytes;
  std::string body;
  bool too_big = false;
};

// Appends to a DownloadSink; a body that outgrows the limit ends the
// transfer. The announced length is checked, and reserved, before the first
// byte is kept, so that the body never grows by reallocation.
size_t AppendLimited(char* data, size_t size, size_t count, void* p) {
  auto* sink = static_cast<DownloadSink*>(p);
  const size_t n = size * count;
  if (sink->body.empty()) {
    curl_off_t announced = -1;
    curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                      &announced);
    if (announced > 0) {
      if (static_cast<uint64_t>(announced) > sink->max_bytes) {
        sink->too_big = true;
        return 0;
      }
      sink->body.reserve(static_cast<size_t>(announced));
    }
  }
  if (n > sink->max_bytes - sink->body.size()) {
    sink->too_big = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

}  // namespace

DownloadResult ApiClient::Download(std::string_view file_path, size_t max_bytes,
                                   size_t expected_size,
                                   const DownloadLimits& limits,
                                   std::stop_token stop) {
  const auto failed = [&](Error cause, bool too_big = false) {
    const Error error("error download file, " + cause.text(), cause);
    return std::unexpected(
        DownloadError{.error = Redact(error, secrets_), .too_big = too_big});
  };
  if (easy_ == nullptr || multi_ == nullptr) {
    return failed(Error("cannot initialise libcurl"));
  }
  if (base_url_error_) return failed(*base_url_error_);
  const Result<std::string> url =
      FileUrl(config_.base_url, config_.token, file_path);
  if (!url) return failed(url.error());
  DownloadSink sink{.easy = easy_, .max_bytes = max_bytes, .body = {}};
  sink.body.reserve(std::min(expected_size, max_bytes));
  curl_easy_setopt(easy_, CURLOPT_URL, url->c_str());
  url_method_.reset();
  curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS,
                   static_cast<long>(limits.total.count()));
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, limits.stall_bytes);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(limits.stall_time.count()));
  curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, AppendLimited);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &sink);
  // A GET changes nothing on the server, so libcurl may send it again.
  sends_ = {0, Resend::kAllowed};
  error_buffer_[0] = '\0';
  const std::optional<CURLcode> code = Perform(stop);
  // Method calls write with AppendBody, set their own data and method, and
  // keep to their total limit alone.
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 0L);
  curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, 0L);
  if (!code) return failed(Error("request cancelled"));
  if (sink.too_big) {
    return failed(Error(fmt::format("file is larger than {} bytes", max_bytes)),
                  /*too_big=*/true);
  }
  if (*code != CURLE_OK) {
    return failed(Error(error_buffer_[0] != '\0' ? error_buffer_
                                                 : curl_easy_strerror(*code)));
  }
  long status = 0;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    return failed(Error(fmt::format("HTTP status {}", status)));
  }
  return std::move(sink.body);
}

}  // namespace tarnwick::telegram
