// The bare floor: the bot's request sequence with the thinnest client that
// still speaks both protocols, for the benchmark to measure the bot against.
// getMe once, then it long-polls getUpdates and, for each update in turn,
// makes one note-server call and one sendMessage, over one keep-alive
// connection to each peer: libcurl with TLS through the CONNECT proxy of
// HTTPS_PROXY and the CA of SSL_CERT_FILE, its multipart bodies written by
// hand; and for the note server, HTTP/2 frames made by nghttp2 on a blocking
// socket with the protobuf wire bytes of the two messages written by hand
// (no gRPC or protobuf library). "/start <token>" binds a token with
// GetAuthStatus; any other text becomes a memo with CreateMemo.
//
// Configured by SERVER_ADDR, BOT_TOKEN, HTTPS_PROXY and SSL_CERT_FILE; writes
// "floor started" to standard error once set up, and runs until killed.

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bench/wire.h"

namespace {

using tarnwick::bench::AppendStringField;
using tarnwick::bench::GrpcFrame;
using tarnwick::bench::GrpcMessage;
using tarnwick::bench::StringField;

constexpr char kBoundary[] = "bare-floor-7d1c5e0b9a";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

size_t Append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// One keep-alive HTTPS connection to the Bot API.
class BotApi {
 public:
  explicit BotApi(const std::string& token)
      : base_("https://api.telegram.org/bot" + token + "/") {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    easy_ = curl_easy_init();
    const std::string ca = Env("SSL_CERT_FILE");
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(easy_, CURLOPT_PROXY, Env("HTTPS_PROXY").c_str());
    curl_easy_setopt(easy_, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, 60000L);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, Append);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(easy_, CURLOPT_POST, 1L);
    form_headers_ = curl_slist_append(nullptr, "Expect:");
    form_headers_ = curl_slist_append(
        form_headers_, (std::string("Content-Type: multipart/form-data; "
                                    "boundary=") +
                        kBoundary)
                           .c_str());
  }

  // POSTs `fields` as multipart/form-data to `method` (an empty body when
  // there are none); the decoded answer, or a null value when it failed.
  nlohmann::json Call(
      const char* method,
      const std::vector<std::pair<const char*, std::string>>& fields) {
    request_.clear();
    for (const auto& [name, value] : fields) {
      request_ += "--";
      request_ += kBoundary;
      request_ += "\r\nContent-Disposition: form-data; name=\"";
      request_ += name;
      request_ += "\"\r\n\r\n";
      request_ += value;
      request_ += "\r\n";
    }
    if (!fields.empty()) {
      request_ += "--";
      request_ += kBoundary;
      request_ += "--\r\n";
    }
    url_ = base_;
    url_ += method;
    curl_easy_setopt(easy_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER,
                     fields.empty() ? nullptr : form_headers_);
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_.data());
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE,
                     static_cast<long>(request_.size()));
    body_.clear();
    if (curl_easy_perform(easy_) != CURLE_OK) return nullptr;
    return nlohmann::json::parse(body_, nullptr, false);
  }

 private:
  const std::string base_;
  CURL* easy_;
  curl_slist* form_headers_;
  std::string url_;
  std::string request_;
  std::string body_;
};

// One HTTP/2 connection to the note server, one unary call at a time.
class NoteServer {
 public:
  // Connects to `address` ("host:port"); exits if it cannot.
  explicit NoteServer(const std::string& address) : authority_(address) {
    const size_t colon = address.rfind(':');
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (colon == std::string::npos ||
        getaddrinfo(address.substr(0, colon).c_str(),
                    address.substr(colon + 1).c_str(), &hints, &found) != 0) {
      std::fputs("floor: bad SERVER_ADDR\n", stderr);
      std::exit(2);
    }
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
      std::fputs("floor: cannot reach the note server\n", stderr);
      std::exit(2);
    }
    freeaddrinfo(found);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame*,
                      const uint8_t* name, size_t namelen, const uint8_t* value,
                      size_t valuelen, uint8_t, void* self) {
          if (std::string_view(reinterpret_cast<const char*>(name), namelen) ==
              "grpc-status") {
            static_cast<NoteServer*>(self)->status_.assign(
                reinterpret_cast<const char*>(value), valuelen);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data,
                      size_t len, void* self) {
          static_cast<NoteServer*>(self)->response_.append(
              reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, int32_t, uint32_t, void* self) {
          static_cast<NoteServer*>(self)->closed_ = true;
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }

  // Calls `path` with the serialized `message` and "Bearer <token>"; the
  // response message, or nothing if the call did not succeed.
  std::optional<std::string> Call(std::string_view path,
                                  const std::string& token,
                                  std::string_view message) {
    request_ = GrpcFrame(message);
    sent_ = 0;
    response_.clear();
    status_.clear();
    closed_ = false;
    const std::string authorization = "Bearer " + token;
    const nghttp2_nv headers[] = {Nv(":method", "POST"),
                                  Nv(":scheme", "http"),
                                  Nv(":path", path),
                                  Nv(":authority", authority_),
                                  Nv("content-type", "application/grpc"),
                                  Nv("te", "trailers"),
                                  Nv("authorization", authorization)};
    nghttp2_data_provider data;
    data.source.ptr = this;
    data.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf,
                            size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) -> ssize_t {
      auto* self = static_cast<NoteServer*>(source->ptr);
      const size_t n = std::min(length, self->request_.size() - self->sent_);
      std::memcpy(buf, self->request_.data() + self->sent_, n);
      self->sent_ += n;
      if (self->sent_ == self->request_.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    if (nghttp2_submit_request(session_, nullptr, headers, 7, &data, nullptr) <
        0) {
      return std::nullopt;
    }
    while (!closed_) {
      if (!Exchange()) return std::nullopt;
    }
    if (status_ != "0") return std::nullopt;
    const std::optional<std::string_view> body = GrpcMessage(response_);
    if (!body) return std::nullopt;
    return std::string(*body);
  }

 private:
  static nghttp2_nv Nv(std::string_view name, std::string_view value) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
            name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
  }

  // Writes what the session has to send, then reads once; false when the
  // connection failed.
  bool Exchange() {
    const uint8_t* data;
    ssize_t n;
    out_.clear();
    while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
      out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    if (n < 0) return false;
    for (size_t at = 0; at < out_.size();) {
      const ssize_t w = write(fd_, out_.data() + at, out_.size() - at);
      if (w <= 0) return false;
      at += static_cast<size_t>(w);
    }
    if (closed_) return true;
    uint8_t buf[16384];
    const ssize_t r = read(fd_, buf, sizeof buf);
    if (r <= 0) return false;
    return nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(r)) >= 0;
  }

  const std::string authority_;
  int fd_ = -1;
  nghttp2_session* session_ = nullptr;
  std::string out_;
  std::string request_;
  size_t sent_ = 0;
  std::string response_;
  std::string status_;
  bool closed_ = false;
};

}  // namespace

int main() {
  BotApi api(Env("BOT_TOKEN"));
  if (const nlohmann::json me = api.Call("getMe", {});
      !me.is_object() || !me.value("ok", false)) {
    std::fputs("floor: getMe failed\n", stderr);
    return 1;
  }
  NoteServer notes(Env("SERVER_ADDR"));
  std::unordered_map<int64_t, std::string> tokens;
  std::fputs("floor started\n", stderr);

  int64_t offset = 1;
  std::string message;
  for (;;) {
    const nlohmann::json updates = api.Call(
        "getUpdates", {{"offset", std::to_string(offset)}, {"timeout", "59"}});
    if (!updates.is_object() || !updates.value("ok", false)) continue;
    for (const nlohmann::json& update : updates["result"]) {
      offset = update["update_id"].get<int64_t>() + 1;
      const nlohmann::json& m = update["message"];
      const int64_t from = m["from"]["id"].get<int64_t>();
      const std::string& text = m["text"].get_ref<const std::string&>();
      std::string reply;
      message.clear();
      if (text.starts_with("/start ")) {
        std::string token = text.substr(7);
        const std::optional<std::string> user = notes.Call(
            "/velnor.api.v1.AuthService/GetAuthStatus", token, message);
        const std::optional<std::string_view> nickname =
            user ? StringField(*user, 6) : std::nullopt;
        if (user) tokens[from] = std::move(token);
        reply = user ? "Hello " + std::string(nickname.value_or("")) + "!"
                     : "Invalid access token";
      } else {
        AppendStringField(message, 1, text);
        const std::optional<std::string> memo = notes.Call(
            "/velnor.api.v1.MemoService/CreateMemo", tokens[from], message);
        const std::optional<std::string_view> name =
            memo ? StringField(*memo, 1) : std::nullopt;
        reply = name ? "Memo created with " + std::string(*name)
                     : "Failed to create memo";
      }
      api.Call("sendMessage",
               {{"chat_id", std::to_string(m["chat"]["id"].get<int64_t>())},
                {"text", reply}});
    }
  }
}
