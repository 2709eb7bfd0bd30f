/*
 * Serves two gRPC methods over cleartext HTTP/2, with nghttp2 handling the protocol and the event
 * loop the waiting. Accept gives each connection a Session, owned by its loop handler; Serve feeds
 * socket bytes to nghttp2, whose callbacks collect a request in a Stream. Once the request ends,
 * Respond gets the result from NoteFake::Answer and queues it, and Send writes out what nghttp2
 * has queued. Requests are handled on the loop thread alone, so only the call record, which other
 * threads read, is locked.
 */
#include "bench/note_fake.h"

#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bench/wire.h"

namespace tarnwick::bench {
namespace {

constexpr std::string_view kGetAuthStatus =
    "/velnor.api.v1.AuthService/GetAuthStatus";
constexpr std::string_view kCreateMemo =
    "/velnor.api.v1.MemoService/CreateMemo";
constexpr int kUnauthenticated = 16;
constexpr int kUnimplemented = 12;

// The casts are there because nghttp2_nv takes non-const pointers. With no NO_COPY flag nghttp2
// copies both strings on submission, so the views need only last until then.
nghttp2_nv Nv(std::string_view name, std::string_view value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
          name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// One request and its answer, attached to the HTTP/2 stream as user data until the stream closes.
// The answer is kept here because nghttp2 reads it after Respond has returned.
struct NoteFake::Stream {
  std::string path;
  std::string authorization;
  std::string body;
  std::string response;  // the framed message being sent
  size_t sent = 0;
  std::string status;  // grpc-status of the trailers
};

// One HTTP/2 connection.
class NoteFake::Session {
 public:
  Session(NoteFake& fake, int fd) : fake_(fake), fd_(fd) {
    nghttp2_session_callbacks* callbacks;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        callbacks, [](nghttp2_session* s, const nghttp2_frame* frame, void*) {
          // Trailing headers also arrive as HEADERS frames; the category test keeps them from
          // replacing the Stream that already holds the request.
          if (frame->hd.type == NGHTTP2_HEADERS &&
              frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            nghttp2_session_set_stream_user_data(s, frame->hd.stream_id,
                                                 new Stream);
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session* s, const nghttp2_frame* frame,
                      const uint8_t* name, size_t namelen, const uint8_t* value,
                      size_t valuelen, uint8_t, void*) {
          auto* stream = static_cast<Stream*>(
              nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
          if (stream == nullptr) return 0;
          const std::string_view n(reinterpret_cast<const char*>(name),
                                   namelen);
          const std::string_view v(reinterpret_cast<const char*>(value),
                                   valuelen);
          if (n == ":path") stream->path = v;
          if (n == "authorization") stream->authorization = v;
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session* s, uint8_t, int32_t stream_id,
                      const uint8_t* data, size_t len, void*) {
          auto* stream = static_cast<Stream*>(
              nghttp2_session_get_stream_user_data(s, stream_id));
          if (stream != nullptr)
            stream->body.append(reinterpret_cast<const char*>(data), len);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks,
        [](nghttp2_session* s, const nghttp2_frame* frame, void* self) {
          // END_STREAM marks the request whole and can sit on either type: on DATA after a body,
          // on HEADERS when there is none.
          if ((frame->hd.type == NGHTTP2_HEADERS ||
               frame->hd.type == NGHTTP2_DATA) &&
              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
            static_cast<Session*>(self)->Respond(frame->hd.stream_id);
          }
          (void)s;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session* s, int32_t stream_id, uint32_t, void*) {
          delete static_cast<Stream*>(
              nghttp2_session_get_stream_user_data(s, stream_id));
          nghttp2_session_set_stream_user_data(s, stream_id, nullptr);
          return 0;
        });
    nghttp2_session_server_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }

  ~Session() {
    nghttp2_session_del(session_);
    close(fd_);
  }

  // Serves the events of the socket; false once the session is over.
  bool Serve(uint32_t events) {
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      uint8_t buf[16384];
      for (;;) {
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) {
          if (nghttp2_session_mem_recv(session_, buf, static_cast<size_t>(n)) <
              0)
            return false;
          // A short read, say 300 bytes into the 16384-byte buffer, ends the loop and saves a read
          // that would likely fail with EAGAIN. Later bytes are still reported, as the watch is
          // level-triggered.
          if (static_cast<size_t>(n) < sizeof buf) break;
          continue;
        }
        if (n == 0 || errno != EAGAIN) return false;
        break;
      }
    }
    // Receiving only queues answers and protocol frames, so each pass ends by sending them.
    return Send();
  }

  int fd() const { return fd_; }

 private:
  void Respond(int32_t stream_id) {
    auto* stream = static_cast<Stream*>(
        nghttp2_session_get_stream_user_data(session_, stream_id));
    if (stream == nullptr) return;
    auto [status, message] = fake_.Answer(*stream);
    stream->status = std::to_string(status);
    if (status != 0) {
      // With no data provider nghttp2 sets END_STREAM on the headers, so an error is a single
      // header block that already carries grpc-status, gRPC's Trailers-Only form.
      const nghttp2_nv trailers_only[] = {
          Nv(":status", "200"), Nv("content-type", "application/grpc"),
          Nv("grpc-status", stream->status),
          Nv("grpc-message", "unauthenticated")};
      nghttp2_submit_response(session_, stream_id, trailers_only, 4, nullptr);
      return;
    }
    stream->response = GrpcFrame(message);
    const nghttp2_nv headers[] = {Nv(":status", "200"),
                                  Nv("content-type", "application/grpc")};
    nghttp2_data_provider data;
    data.source.ptr = stream;
    // Called when nghttp2 can send more, with `length` as the room on offer. If 16384 is offered
    // each time, a 20000-byte response goes out as 16384 and then 3616 bytes, `sent` keeping the
    // position between calls.
    data.read_callback = [](nghttp2_session* s, int32_t id, uint8_t* buf,
                            size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) -> ssize_t {
      auto* st = static_cast<Stream*>(source->ptr);
      const size_t n = std::min(length, st->response.size() - st->sent);
      std::memcpy(buf, st->response.data() + st->sent, n);
      st->sent += n;
      if (st->sent == st->response.size()) {
        *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
        // EOF ends the data, while NO_END_STREAM leaves the stream open for these trailers, which
        // then end it.
        const nghttp2_nv trailers[] = {Nv("grpc-status", st->status)};
        nghttp2_submit_trailer(s, id, trailers, 1);
      }
      return static_cast<ssize_t>(n);
    };
    nghttp2_submit_response(session_, stream_id, headers, 2, &data);
  }

  // Writes what the session has to send; false if the socket failed.
  bool Send() {
    for (;;) {
      // Output is gathered until nghttp2 has no more, so several frames share one write; each
      // chunk is copied because it is valid only until the next mem_send. Refilling waits until
      // the old bytes are written.
      if (out_.empty()) {
        const uint8_t* data;
        ssize_t n;
        while ((n = nghttp2_session_mem_send(session_, &data)) > 0)
          out_.append(reinterpret_cast<const char*>(data),
                      static_cast<size_t>(n));
        if (n < 0) return false;
        if (out_.empty()) break;
      }
      const ssize_t n = write(fd_, out_.data(), out_.size());
      if (n < 0) {
        if (errno != EAGAIN) return false;
        // The unsent rest stays in out_ until the socket is writable again.
        WatchOut(true);
        return true;
      }
      out_.erase(0, static_cast<size_t>(n));
    }
    WatchOut(false);
    // Both are false once the HTTP/2 connection has ended and nothing is left to exchange.
    return nghttp2_session_want_read(session_) ||
           nghttp2_session_want_write(session_);
  }

  void WatchOut(bool out) {
    if (want_out_ == out) return;
    want_out_ = out;
    fake_.loop_->Change(fd_, out ? EPOLLIN | EPOLLOUT : EPOLLIN);
  }

  NoteFake& fake_;
  const int fd_;
  nghttp2_session* session_ = nullptr;
  std::string out_;
  bool want_out_ = false;
};

NoteFake::~NoteFake() {
  // Joins the loop thread before listen_fd_ closes, so Accept cannot run on a closed descriptor.
  // Dropping the handlers also destroys their sessions, which close their own sockets.
  loop_.reset();
  if (listen_fd_ >= 0) close(listen_fd_);
}

Result<std::unique_ptr<NoteFake>> NoteFake::Start(
    const std::map<std::string, std::string>& tokens) {
  std::unique_ptr<NoteFake> fake(new NoteFake());
  // Keyed by the whole header value: token abc is found as "Bearer abc". Filled before the thread
  // starts and unchanged afterwards, so the loop reads it without mu_.
  for (const auto& [token, nickname] : tokens)
    fake->nicknames_["Bearer " + token] = nickname;
  fake->listen_fd_ = ListenLoopback(fake->port_);
  if (fake->listen_fd_ < 0) return Fail("cannot listen on loopback");
  NoteFake* self = fake.get();
  fake->loop_ = std::make_unique<EventLoop>(
      "fake-notes", [] { return EventLoop::Clock::time_point::max(); });
  // Watch may only run on the loop thread, hence the Post; loop_ is already assigned, which the
  // task relies on.
  fake->loop_->Post([self] {
    self->loop_->Watch(self->listen_fd_, EPOLLIN,
                       [self](uint32_t) { self->Accept(); });
  });
  return fake;
}

std::string NoteFake::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void NoteFake::Accept() {
  for (;;) {
    const int fd = AcceptNonBlocking(listen_fd_);
    if (fd < 0) return;
    auto session = std::make_shared<Session>(*this, fd);
    // The handler owns the session. Forget takes the descriptor out of epoll first, and the
    // session closes it when the handler is destroyed.
    loop_->Watch(fd, EPOLLIN, [this, session](uint32_t events) {
      if (!session->Serve(events)) loop_->Forget(session->fd());
    });
    // Sends the SETTINGS queued by the constructor without waiting for the client. It follows
    // Watch because a full socket makes Send call Change, which needs a watched descriptor.
    session->Serve(0);
  }
}

std::pair<int, std::string> NoteFake::Answer(Stream& stream) {
  Call call{stream.path, stream.authorization, {}, {}};
  const auto user = nicknames_.find(stream.authorization);
  int status = 0;
  std::string message;
  if (stream.path == kGetAuthStatus) {
    if (user == nicknames_.end()) {
      status = kUnauthenticated;
    } else {
      AppendStringField(message, 1, "users/1");
      AppendStringField(message, 6, user->second);
    }
  } else if (stream.path == kCreateMemo) {
    const std::optional<std::string_view> request = GrpcMessage(stream.body);
    // A missing message or field counts as empty content. This comes before the token check, so
    // refused calls record their content too.
    call.content = StringField(request.value_or(""), 1).value_or("");
    if (user == nicknames_.end()) {
      status = kUnauthenticated;
    } else {
      // Only accepted calls take a number: the first is memos/1, the next memos/2.
      call.memo = "memos/" + std::to_string(++next_memo_);
      AppendStringField(message, 1, call.memo);
      AppendStringField(message, 8, call.content);
    }
  } else {
    status = kUnimplemented;
  }
  // Refused and unknown calls are recorded as well. The lock is taken only now, so it is not held
  // while the answer is built.
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  return {status, std::move(message)};
}

std::vector<NoteFake::Call> NoteFake::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

}  // namespace tarnwick::bench
