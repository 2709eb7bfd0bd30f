// ApiClient sends Bot API method calls over one libcurl handle that it keeps
// for its whole life, so that consecutive calls reuse one connection (and
// its TLS session) instead of a handshake per request. Each call is a POST
// of a multipart/form-data form (or of an empty body when there are no
// parameters), and its answer is read whole and decoded as the envelope.
//
// Not thread-safe: each thread that calls the API owns its own client. A
// call in progress ends promptly when its stop token is requested.

#ifndef TARNWICK_TELEGRAM_API_CLIENT_H_
#define TARNWICK_TELEGRAM_API_CLIENT_H_

#include <curl/curl.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "proxy/proxy.h"

namespace tarnwick::telegram {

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
  std::string ca_file;  // A CA bundle in place of the system store, if set.
  std::string ca_dir;   // A CA directory in place of the system store, if set.

  // The settings for `base_url` and `token`, with the proxy variables,
  // SSL_CERT_FILE and SSL_CERT_DIR read from the process environment.
  static ClientConfig FromProcess(std::string base_url, std::string token);
};

class ApiClient {
 public:
  explicit ApiClient(ClientConfig config);
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;
  ~ApiClient();

  // Calls `method` with `params`, the whole exchange limited to `limit`, and
  // returns the answer's `result`. Fails with "error create request for
  // method %s, %w", "error do request ...", "error read response body ..."
  // or an error of DecodeEnvelope. No error text holds the token.
  Result<nlohmann::json> Call(std::string_view method,
                              const std::vector<Param>& params,
                              std::chrono::milliseconds limit,
                              std::stop_token stop);

 private:
  // The answer body, or the error of a request that got none.
  Result<std::string> Exchange(std::string_view method,
                               const std::vector<Param>& params,
                               std::chrono::milliseconds limit,
                               std::stop_token stop);
  // Runs the prepared transfer; the curl code, or nullopt when stopped.
  std::optional<CURLcode> Perform(std::stop_token stop);
  // Writes `params` into form_body_ as multipart/form-data with a new
  // random boundary, which it also writes into form_headers_.
  void BuildForm(const std::vector<Param>& params);

  const ClientConfig config_;
  CURL* const easy_;
  CURLM* const multi_;
  const std::string method_url_;  // The URL of a method less its name.
  // Why the base URL cannot be used, if it cannot.
  std::optional<Error> base_url_error_;
  curl_slist* form_headers_ = nullptr;   // For calls with parameters.
  curl_slist* empty_headers_ = nullptr;  // For calls without.
  // The boundary inside form_headers_' Content-Type, rewritten per call.
  char* boundary_ = nullptr;
  std::string form_body_;  // The body of the current call with parameters.
  std::mt19937_64 random_{std::random_device()()};
  char error_buffer_[CURL_ERROR_SIZE] = {};
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_API_CLIENT_H_
