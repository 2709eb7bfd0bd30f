// ApiClient sends Bot API method calls over one libcurl handle that it keeps
// for its whole life, so that consecutive calls reuse one connection (and
// its TLS session) instead of a handshake per request. Each call is a POST
// of a multipart/form-data form (or of an empty body when there are no
// parameters), and its answer is read whole and decoded as the envelope.
// Files are downloaded over the same handle, with a GET of their file URL.
//
// Not thread-safe: each thread that calls the API owns its own client. A
// call in progress ends promptly when its stop token is requested.

#ifndef TARNWICK_TELEGRAM_API_CLIENT_H_
#define TARNWICK_TELEGRAM_API_CLIENT_H_

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "proxy/proxy.h"
#include "telegram/decode.h"
#include "telegram/download_error.h"
#include "telegram/trust_store.h"
#include "text/redact.h"

namespace tarnwick::telegram {

// Whether a call may reach the server twice. libcurl sends a request again
// by itself, on a fresh connection, when a reused connection closes before
// any answer; the server may have received the first one all the same. That
// is harmless for a call that only reads (getMe, getUpdates) and wrong for
// one with an effect (sendMessage would show a reply twice), so such a call
// fails instead.
enum class Resend { kAllowed, kNever };

// One form field of a call: a part with only a Content-Disposition header.
struct Param {
  std::string name;
  std::string value;
};

// Where and how a client connects; fixed when the bot is made.
struct ClientConfig {
  std::string base_url;  // Scheme, host and optional port, no trailing "/".
  std::string token;
  proxy::Environment proxy;
  // The trust store in place of the system's, for the Bot API and an HTTPS
  // proxy: a CA bundle, a CA directory, or both; the system store when both
  // are empty.
  std::string ca_file;
  std::string ca_dir;
  // That store, loaded once for every client given this config; when null,
  // libcurl loads it anew for each connection.
  std::shared_ptr<const TrustStore> trust_store;

  // The settings for `base_url` and `token`, with the proxy variables,
  // SSL_CERT_FILE and SSL_CERT_DIR read from the process environment, and
  // the trust store they name loaded.
  static ClientConfig FromProcess(std::string base_url, std::string token);
};

// How long a download may take: the whole exchange at most `total`, and a
// transfer that moves fewer than `stall_bytes` bytes a second for
// `stall_time` (whole seconds, as libcurl counts them) is ended as stalled.
struct DownloadLimits {
  std::chrono::milliseconds total;
  long stall_bytes = 0;
  std::chrono::seconds stall_time{0};
};

class ApiClient {
 public:
  explicit ApiClient(ClientConfig config);
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;
  ~ApiClient();

  // The settings this client was made with.
  const ClientConfig& config() const { return config_; }

  // Calls `method` with `params`, the whole exchange limited to `limit`, and
  // returns the answer's `result`; the request is sent at most once unless
  // `resend` allows more. Fails with "error create request for method %s,
  // %w", "error do request ...", "error read response body ..." or an error
  // of DecodeEnvelope. No error text holds the token or the proxy's
  // user-info.
  Result<nlohmann::json> Call(std::string_view method,
                              const std::vector<Param>& params,
                              std::chrono::milliseconds limit,
                              std::stop_token stop,
                              Resend resend = Resend::kNever);

  // Calls `method` as Call does, with the same errors, for a call whose
  // result is not used but for a sent message's ID, which it returns (0 if
  // none): the answer is read only as far as its envelope (see
  // CheckEnvelope).
  Result<int64_t> Send(std::string_view method,
                       const std::vector<Param>& params,
                       std::chrono::milliseconds limit, std::stop_token stop,
                       Resend resend = Resend::kNever);

  // Calls getUpdates with `params` as Call does, with the same errors, and
  // decodes its answer as DecodeUpdatesAnswer does.
  UpdatesAnswer GetUpdates(const std::vector<Param>& params,
                           std::chrono::milliseconds limit,
                           std::stop_token stop, bool keep_bodies);

  // GETs the file at `file_path` (as getFile gave it) into a string that
  // holds `expected_size` bytes without growing, within `limits`. Fails with
  // "error download file, %w", without a request for a path that FileUrl
  // refuses; with `too_big` set, and without reading on, once the announced
  // or received body exceeds `max_bytes`. No error text holds the token.
  DownloadResult Download(std::string_view file_path, size_t max_bytes,
                          size_t expected_size, const DownloadLimits& limits,
                          std::stop_token stop);

 private:
  // The answer body, held in answer_ until the next exchange, or the error
  // of a request that got none.
  Result<std::string_view> Exchange(std::string_view method,
                                    const std::vector<Param>& params,
                                    std::chrono::milliseconds limit,
                                    std::stop_token stop, Resend resend);
  // Lets go of answer_'s storage when it has grown large.
  void ShrinkAnswer();
  // libcurl's pre-request callback on `sends_`.
  static int BeforeSend(void* sends, char*, char*, int, int);
  // Runs the prepared transfer; the curl code, or nullopt when stopped.
  std::optional<CURLcode> Perform(std::stop_token stop);
  // Writes `params` into form_body_ as multipart/form-data with a new
  // random boundary, which it also writes into form_headers_.
  void BuildForm(const std::vector<Param>& params);

  const ClientConfig config_;
  // What no error text shows: the token, and the user-info of the proxy.
  text::Redactor secrets_;
  CURL* const easy_;
  CURLM* const multi_;
  // Why the base URL cannot be used, if it cannot.
  std::optional<Error> base_url_error_;
  curl_slist* form_headers_ = nullptr;   // For calls with parameters.
  curl_slist* empty_headers_ = nullptr;  // For calls without.
  // The boundary inside form_headers_' Content-Type, rewritten per call.
  char* boundary_ = nullptr;
  std::string form_body_;  // The body of the current call with parameters.
  std::string answer_;     // The body of the last call's answer.
  // The method whose URL the handle holds, so that a run of calls to one
  // method does not build and set the same URL each time; none after a
  // download.
  std::optional<std::string> url_method_;
  std::mt19937_64 random_{std::random_device()()};
  char error_buffer_[CURL_ERROR_SIZE] = {};
  // How often libcurl was about to send the current request, and whether it
  // may send it more than once; read by the pre-request callback.
  struct Sends {
    int count = 0;
    Resend resend = Resend::kNever;
  } sends_;
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_API_CLIENT_H_
