/*
 * Answers HTTP/1.1 requests over plain TCP or TLS. Start loads the certificate and key if TLS is
 * wanted, then gives a Listener a callback that runs ServeConnection on the connection's own
 * thread. There a Stream fills one buffer, ParseHead reads the request line and headers from it,
 * and Content-Length decides where the body ends. The request is recorded under mu_ and passed to
 * the handler, whose chosen fault decides how the response is written and whether the connection
 * goes on. A malformed head or length ends the connection without a response.
 */
#include "tests/fakes/http_server.h"

#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "tests/fakes/openssl_error.h"

namespace tarnwick::fakes {
namespace {

// Compared before each further read of an unfinished head, so it is a threshold and not an exact
// cap: at 65,536 bytes one more read of up to 16,384 is still made, and beyond that the connection
// ends.
constexpr size_t kMaxHeaderBytes = 64 * 1024;

// One connection's byte stream, plain or TLS.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  // Frees the TLS state only. The descriptor stays open, because the Listener closes it once
  // ServeConnection has returned.
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }

  // Reads some bytes into `buf`; false at end of stream or on error.
  bool ReadSome(std::string& buf) {
    char chunk[16384];
    for (;;) {
      int n;
      if (ssl_ != nullptr) {
        n = SSL_read(ssl_, chunk, sizeof chunk);
      } else {
        n = static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
        if (n < 0 && errno == EINTR) continue;
      }
      // Zero is the peer's orderly close and a negative value an error; the caller drops the
      // connection on both.
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }

  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      int n;
      if (ssl_ != nullptr) {
        // OpenSSL's socket writes do not pass MSG_NOSIGNAL, so this branch relies on the SIGPIPE
        // block that the Listener sets on its serving threads.
        n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      } else {
        n = static_cast<int>(
            ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      // A call may take only part of the data; the loop goes on with the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  const int fd_;
  SSL* const ssl_;
};

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Parses the request line and headers of `head` (without the blank line).
bool ParseHead(std::string_view head, HttpRequest& req) {
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  const size_t sp1 = line.find(' ');
  // Splitting at the first and last space leaves the version unchecked: in "GET /x HTTP/1.1" the
  // spaces are at 3 and 6, so the target is the 2 bytes from 4. With one space both searches agree
  // and the line is refused.
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  // Each CRLF found means that a header line follows. The last line has none, since the caller cut
  // the head before the blank line, so eol becomes npos and the loop ends once that line is
  // stored.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    const std::string_view h = head.substr(0, eol);
    const size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.push_back({std::string(Trim(h.substr(0, colon))),
                           std::string(Trim(h.substr(colon + 1)))});
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

bool IEquals(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps strncasecmp inside both views, which need not end in a NUL.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> HttpRequest::Header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

struct HttpServer::TlsContext {
  SSL_CTX* ctx = nullptr;
  // SSL_CTX_free accepts null, so this also holds when SSL_CTX_new failed.
  ~TlsContext() { SSL_CTX_free(ctx); }
};

Result<std::unique_ptr<HttpServer>> HttpServer::Start(Handler handler,
                                                      std::optional<Tls> tls) {
  std::unique_ptr<TlsContext> context;
  if (tls) {
    context = std::make_unique<TlsContext>();
    context->ctx = SSL_CTX_new(TLS_server_method());
    if (context->ctx == nullptr) return Fail(OpenSslError("SSL_CTX_new"));
    if (SSL_CTX_use_certificate_chain_file(context->ctx,
                                           tls->cert_file.c_str()) != 1) {
      return Fail(OpenSslError("load certificate " + tls->cert_file));
    }
    // The certificate must be loaded first: OpenSSL then checks the key against it, and a key of
    // another pair fails here instead of at the first handshake.
    if (SSL_CTX_use_PrivateKey_file(context->ctx, tls->key_file.c_str(),
                                    SSL_FILETYPE_PEM) != 1) {
      return Fail(OpenSslError("load key " + tls->key_file));
    }
  }
  std::unique_ptr<HttpServer> server(
      new HttpServer(std::move(handler), std::move(context)));
  // A connection may be served before listener_ is assigned below, so ServeConnection gets the
  // Listener as an argument and does not use the member.
  Result<std::unique_ptr<Listener>> listener = Listener::Start(
      [s = server.get()](Listener& l, int fd) { s->ServeConnection(l, fd); });
  if (!listener) return Fail(listener.error());
  server->listener_ = std::move(*listener);
  return server;
}

HttpServer::HttpServer(Handler handler, std::unique_ptr<TlsContext> tls)
    : handler_(std::move(handler)), tls_(std::move(tls)) {}

HttpServer::~HttpServer() { listener_->Stop(); }

std::string HttpServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") +
         std::to_string(port());
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void HttpServer::ServeConnection(Listener& listener, int fd) {
  SSL* ssl = nullptr;
  if (tls_) {
    ssl = SSL_new(tls_->ctx);
    if (ssl == nullptr) return;
    SSL_set_fd(ssl, fd);
  }
  // Takes ownership of ssl before the handshake, so that a failed SSL_accept frees it too.
  Stream stream(fd, ssl);
  if (ssl != nullptr && SSL_accept(ssl) != 1) return;

  // Lives across requests: bytes read beyond one request are the start of the next and must not be
  // dropped.
  std::string buf;
  for (;;) {
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (buf.size() > kMaxHeaderBytes || !stream.ReadSome(buf)) return;
    }
    HttpRequest req;
    if (!ParseHead(std::string_view(buf).substr(0, head_end), req)) return;
    buf.erase(0, head_end + 4);

    size_t length = 0;
    if (const std::optional<std::string> cl = req.Header("Content-Length")) {
      const auto [end, ec] =
          std::from_chars(cl->data(), cl->data() + cl->size(), length);
      // The whole value must be a number that fits: "12x" stops short of the end, while an empty
      // or overflowing value sets ec.
      if (ec != std::errc() || end != cl->data() + cl->size()) return;
    } else if (req.Header("Transfer-Encoding")) {
      // Without a length the end of the body is unknown, so the next request could not be found;
      // the connection has to close.
      stream.WriteAll(
          "HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\n"
          "Connection: close\r\n\r\n");
      return;
    }
    const std::optional<std::string> expect = req.Header("Expect");
    // A client that sent this header may hold its body back until the interim response arrives, so
    // it must go out before the body is read.
    if (expect && IEquals(*expect, "100-continue") &&
        !stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    while (buf.size() < length) {
      if (!stream.ReadSome(buf)) return;
    }
    req.body = buf.substr(0, length);
    buf.erase(0, length);
    const std::optional<std::string> connection = req.Header("Connection");
    const bool close = connection && IEquals(*connection, "close");
    req.server_stopping = listener.stop_token();
    {
      // Recorded before the handler runs, so a request that is then dropped still counts. The lock
      // ends here so that a waiting handler does not hold up other connections.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }

    const HttpResponse resp = handler_(req);
    if (resp.fault == HttpResponse::Fault::kClose) return;
    std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                      Reason(resp.status) + "\r\n";
    if (!resp.content_type.empty()) {
      out += "Content-Type: " + resp.content_type + "\r\n";
    }
    if (resp.fault == HttpResponse::Fault::kNoLength) {
      stream.WriteAll(out + "Connection: close\r\n\r\n" + resp.body);
      return;
    }
    out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    // The header above announces the full size: a body of 5 bytes is sent as Content-Length 5 and
    // 2 bytes, then the connection closes.
    if (resp.fault == HttpResponse::Fault::kTruncateBody) {
      out.append(resp.body, 0, resp.body.size() / 2);
      stream.WriteAll(out);
      return;
    }
    out += resp.body;
    if (!stream.WriteAll(out) || close) return;
  }
}

}  // namespace tarnwick::fakes
