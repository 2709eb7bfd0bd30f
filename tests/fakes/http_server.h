// HttpServer is a small HTTP/1.1 server on 127.0.0.1 for tests and
// benchmarks: keep-alive connections, request bodies by Content-Length,
// optional TLS, one thread per connection. A handler callback answers each
// request; it may wait (waking on HttpRequest::server_stopping), drop the
// connection without answering, or send a truncated body. Every request is
// recorded, and accepted TCP connections are counted.
//
// Thread-safe: the handler runs on the connection threads, concurrently when
// several connections are open; the accessors may be called from any
// thread. Destruction stops the server and waits for running handlers.

#ifndef TARNWICK_TESTS_FAKES_HTTP_SERVER_H_
#define TARNWICK_TESTS_FAKES_HTTP_SERVER_H_

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"
#include "tests/fakes/listener.h"

namespace tarnwick::fakes {

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::vector<HttpHeader> headers;
  std::string body;
  // Requested when the server stops; a handler that waits must wake on it.
  std::stop_token server_stopping;

  // The value of the first header called `name` (in any case), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HttpResponse {
  enum class Fault {
    kNone,
    kClose,         // Close the connection without answering.
    kTruncateBody,  // Send the headers and half the body, then close.
    kNoLength,      // Send no Content-Length: the body ends at the close.
  };
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  Fault fault = Fault::kNone;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // PEM files of the server's certificate (chain) and private key.
  struct Tls {
    std::string cert_file;
    std::string key_file;
  };

  // Starts serving with `handler`; over TLS when `tls` is given.
  static Result<std::unique_ptr<HttpServer>> Start(
      Handler handler, std::optional<Tls> tls = std::nullopt);

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  ~HttpServer();

  int port() const { return listener_->port(); }

  // "http://127.0.0.1:<port>", or "https://..." with TLS.
  std::string url() const;

  // The requests received so far, in the order they were read.
  std::vector<HttpRequest> requests() const;

  // The number of TCP connections accepted so far.
  int connections() const { return listener_->accepted(); }

 private:
  struct TlsContext;

  HttpServer(Handler handler, std::unique_ptr<TlsContext> tls);
  void ServeConnection(Listener& listener, int fd);

  const Handler handler_;
  const std::unique_ptr<TlsContext> tls_;
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;  // Guarded by mu_.
  std::unique_ptr<Listener> listener_;
};

}  // namespace tarnwick::fakes

#endif  // TARNWICK_TESTS_FAKES_HTTP_SERVER_H_
