#include "bench/bot_api_fake.h"

#include <openssl/err.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace tarnwick::bench {
namespace {

constexpr size_t kBatchLimit = 100;
constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Yields 0 for empty, non-numeric or out-of-range text, so a missing Content-Length means no body.
// Trailing characters are ignored: "12ab" gives 12.
int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7f may be.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value of header `name` in `head` (the request line and headers).
std::string_view Header(std::string_view head, std::string_view name) {
  // Starting at the first line break skips the request line.
  size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    const size_t start = at + 2;
    // The last header has no line break after it, as head stops before the blank line; find then
    // gives npos and min turns that into the end of head.
    const size_t end = std::min(head.find("\r\n", start), head.size());
    const std::string_view line = head.substr(start, end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos &&
        EqualsIgnoreCase(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
    at = end;
  }
  return {};
}

// The fields of a multipart/form-data `body`: name and value.
std::vector<std::pair<std::string_view, std::string_view>> FormFields(
    std::string_view content_type, std::string_view body) {
  // The views point into body and hold only as long as it does.
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  const size_t b = content_type.find("boundary=");
  if (b == std::string_view::npos) return fields;
  std::string_view boundary = content_type.substr(b + 9);
  if (boundary.size() >= 2 && boundary.front() == '"') {
    // For "abc" in quotes the closing quote is at 4, so 3 characters are taken from 1.
    boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  }
  const std::string delimiter = "--" + std::string(boundary);
  size_t at = body.find(delimiter);
  while (at != std::string_view::npos) {
    // With boundary B, a body starting with --B and a line break has at = 0 and its part's headers
    // at 5. After the closing --B-- the 2 skips the dashes, no further delimiter is found and the
    // loop ends.
    const size_t head = at + delimiter.size() + 2;  // past the line break
    const size_t head_end = body.find(kHeaderEnd, head);
    const size_t next = body.find("\r\n" + delimiter, head);
    if (head_end == std::string_view::npos || next == std::string_view::npos)
      break;
    const std::string_view headers = body.substr(head, head_end - head);
    const size_t n = headers.find("name=\"");
    if (n != std::string_view::npos) {
      const size_t name_end = headers.find('"', n + 6);
      fields.emplace_back(headers.substr(n + 6, name_end - n - 6),
                          body.substr(head_end + 4, next - head_end - 4));
    }
    // Steps over the line break onto the dashes, where at pointed in the first round too.
    at = next + 2;
  }
  return fields;
}

std::string Refused(int code, std::string_view description) {
  return R"({"ok":false,"error_code":)" + std::to_string(code) +
         R"(,"description":)" + JsonString(description) + "}";
}

// The default stands for 404, the one other status passed to Answer.
std::string_view StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    default:
      return "Not Found";
  }
}

}  // namespace

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

// One client connection: first the CONNECT request, then TLS.
struct BotApiFake::Connection {
  // Owned; closed by Close or, if that has not run, by the destructor. The closed flag keeps a
  // number the system may have given out again from being closed twice.
  int fd = -1;
  SSL* ssl = nullptr;
  bool closed = false;
  // While this is set, later requests stay in `in`, which keeps answers in the order of requests.
  bool busy = false;      // a request's answer is held
  bool want_out = false;  // EPOLLOUT is watched
  std::string in;
  std::string queued;  // answers not yet encrypted
  std::string out;     // encrypted, not yet written
  ~Connection() {
    if (ssl != nullptr) SSL_free(ssl);
    if (!closed) close(fd);
  }
};

// A getUpdates waiting for news. The shared pointer keeps the connection object alive after Close,
// so that closed can still be checked.
struct BotApiFake::HeldPoll {
  std::shared_ptr<Connection> connection;
  int64_t offset;
  size_t limit;
  Clock::time_point deadline;
};

BotApiFake::BotApiFake(std::string token) : token_(std::move(token)) {}

BotApiFake::~BotApiFake() {
  // The loop goes first, since its callbacks use the socket, the context and this object.
  // Connections still in the held lists are freed after this body; each SSL has its own reference
  // to the context.
  loop_.reset();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

Result<std::unique_ptr<BotApiFake>> BotApiFake::Start(std::string token,
                                                      const fakes::TestCa& ca) {
  std::unique_ptr<BotApiFake> fake(new BotApiFake(std::move(token)));
  fake->ctx_ = SSL_CTX_new(TLS_server_method());
  if (fake->ctx_ == nullptr ||
      SSL_CTX_use_certificate_chain_file(fake->ctx_, ca.cert_file().c_str()) !=
          1 ||
      SSL_CTX_use_PrivateKey_file(fake->ctx_, ca.key_file().c_str(),
                                  SSL_FILETYPE_PEM) != 1) {
    return Fail("cannot set up the fake Bot API's TLS");
  }
  fake->listen_fd_ = ListenLoopback(fake->port_);
  if (fake->listen_fd_ < 0) return Fail("cannot listen on loopback");
  fake->me_ =
      R"({"ok":true,"result":{"id":4242,"is_bot":true,"first_name":"Tarnwick","username":"tarnwick_bot"}})";
  // Stays valid when the unique_ptr is moved to the caller, as the object itself does not move.
  BotApiFake* self = fake.get();
  fake->loop_ = std::make_unique<EventLoop>("fake-bot-api",
                                            [self] { return self->Tick(); });
  fake->loop_->Post([self] {
    self->loop_->Watch(self->listen_fd_, EPOLLIN,
                       [self](uint32_t) { self->Accept(); });
  });
  return fake;
}

std::string BotApiFake::proxy_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void BotApiFake::Accept() {
  for (;;) {
    // One wake-up may stand for several waiting clients, so accept until none is left.
    const int fd = AcceptNonBlocking(listen_fd_);
    if (fd < 0) return;
    auto c = std::make_shared<Connection>();
    c->fd = fd;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    // The callback's copy of c keeps the connection alive while it is watched.
    loop_->Watch(fd, EPOLLIN, [this, c](uint32_t events) { Serve(c, events); });
  }
}

void BotApiFake::Close(const std::shared_ptr<Connection>& c) {
  if (c->closed) return;
  c->closed = true;
  // Forgotten before it is closed, because a new connection may get the same number as soon as it
  // is free.
  loop_->Forget(c->fd);
  close(c->fd);
}

// Runs on each wake-up of a connection. Until ssl is set the bytes are the plain CONNECT request;
// from then on they are TLS.
void BotApiFake::Serve(const std::shared_ptr<Connection>& c, uint32_t events) {
  char buf[65536];
  if (c->ssl == nullptr) {
    const ssize_t n = read(c->fd, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || errno != EAGAIN) Close(c);
      return;
    }
    c->in.append(buf, static_cast<size_t>(n));
    const size_t end = c->in.find(kHeaderEnd);
    if (end == std::string::npos) return;
    // CONNECT must be all that has arrived: the client has to wait for the reply before it starts
    // TLS, as the clear below would drop any early bytes.
    if (!c->in.starts_with("CONNECT ") || end + 4 != c->in.size()) {
      constexpr std::string_view kRefused =
          "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
      (void)!write(c->fd, kRefused.data(), kRefused.size());
      Close(c);
      return;
    }
    constexpr std::string_view kEstablished =
        "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!write(c->fd, kEstablished.data(), kEstablished.size());
    c->in.clear();
    // TLS runs over memory buffers: one read and one write per wake-up.
    c->ssl = SSL_new(ctx_);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // An empty buffer then reads as "try again later" instead of end of file, so SSL_read reports
    // WANT_READ when it runs out of input.
    BIO_set_mem_eof_return(rbio, -1);
    BIO_set_mem_eof_return(wbio, -1);
    // The SSL takes over both buffers, so SSL_free releases them as well.
    SSL_set_bio(c->ssl, rbio, wbio);
    SSL_set_accept_state(c->ssl);
    return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    for (;;) {
      const ssize_t n = read(c->fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        Close(c);
        return;
      }
      if (n < 0) break;
      BIO_write(SSL_get_rbio(c->ssl), buf, static_cast<int>(n));
      // A short read is taken to mean that the socket is drained, which saves a read that would
      // end in EAGAIN.
      if (static_cast<size_t>(n) < sizeof buf) break;
    }
    for (;;) {
      // Also drives the handshake, whose output collects in the write buffer until Flush sends it.
      const int n = SSL_read(c->ssl, buf, sizeof buf);
      if (n > 0) {
        c->in.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (SSL_get_error(c->ssl, n) == SSL_ERROR_WANT_READ) break;
      // OpenSSL's error queue belongs to the thread, so a leftover entry could spoil SSL_get_error
      // for another connection.
      ERR_clear_error();
      Close(c);
      return;
    }
    ProcessRequests(c);
  }
  Flush(c);
}

// Handles the complete requests in c->in until one is held or the input runs short. The caller
// must call Flush afterwards. The views point into c->in, so it is trimmed once, after the loop.
void BotApiFake::ProcessRequests(const std::shared_ptr<Connection>& c) {
  size_t used = 0;
  while (!c->busy && !c->closed) {
    const std::string_view in = std::string_view(c->in).substr(used);
    const size_t end = in.find(kHeaderEnd);
    if (end == std::string_view::npos) break;
    const std::string_view head = in.substr(0, end);
    const size_t length =
        static_cast<size_t>(ToInt(Header(head, "content-length")));
    // With end at 200 and a length of 50, 254 bytes are needed; until then the request waits for
    // more input.
    if (in.size() < end + 4 + length) {
      // The go-ahead is queued only while no byte of the body has come; a client that is already
      // sending does not need it.
      if (EqualsIgnoreCase(Header(head, "expect"), "100-continue") &&
          in.size() == end + 4) {
        c->queued += "HTTP/1.1 100 Continue\r\n\r\n";
      }
      break;
    }
    const size_t sp1 = head.find(' ');
    const size_t sp2 = head.find(' ', sp1 + 1);
    const std::string_view target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    // Counted before Handle, so a held request is used up too and is not handled again when its
    // answer goes out.
    used += end + 4 + length;
    if (!Handle(c, target, Header(head, "content-type"),
                in.substr(end + 4, length))) {
      c->busy = true;
    }
  }
  c->in.erase(0, used);
}

bool BotApiFake::Handle(const std::shared_ptr<Connection>& c,
                        std::string_view target, std::string_view content_type,
                        std::string_view body) {
  const std::string prefix = "/bot" + token_ + "/";
  if (!target.starts_with(prefix)) {
    Answer(*c, 401, Refused(401, "Unauthorized"));
    return true;
  }
  const std::string_view method = target.substr(prefix.size());
  if (method == "getMe") {
    Answer(*c, 200, me_);
    return true;
  }
  if (method == "getUpdates") {
    int64_t offset = 0;
    int64_t timeout = 0;
    size_t limit = kBatchLimit;
    for (const auto& [name, value] : FormFields(content_type, body)) {
      if (name == "offset") offset = ToInt(value);
      if (name == "timeout") timeout = ToInt(value);
      if (name == "limit") {
        limit = static_cast<size_t>(std::clamp<int64_t>(ToInt(value), 1, 100));
      }
    }
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mu_);
      if (++polls_ == 1) first_poll_at_ = Clock::now();
      if (polls_ == awaited_polls_) changed_.notify_all();
      answer = Updates(offset, limit);
    }
    if (answer || timeout <= 0) {
      Answer(*c, 200, answer.value_or(R"({"ok":true,"result":[]})"));
      return true;
    }
    held_polls_.push_back(
        {c, offset, limit, Clock::now() + std::chrono::seconds(timeout)});
    return false;
  }
  if (method == "sendMessage") {
    Reply reply;
    reply.at = Clock::now();
    for (const auto& [name, value] : FormFields(content_type, body)) {
      if (name == "chat_id") reply.chat_id = value;
      if (name == "text") reply.text = value;
    }
    if (reply.chat_id.empty() || reply.text.empty()) {
      Answer(*c, 400, Refused(400, "Bad Request: message text is empty"));
      return true;
    }
    std::string answer;
    {
      std::lock_guard lock(mu_);
      // Each sent message an ID of its own, as Telegram gives them.
      answer =
          R"({"ok":true,"result":{"message_id":)" +
          std::to_string(1'000'000 + replies_.size()) +
          R"(,"from":{"id":4242,"is_bot":true,"first_name":"Tarnwick","username":"tarnwick_bot"},"chat":{"id":)" +
          reply.chat_id + R"(,"type":"private"},"date":0,"text":)" +
          JsonString(reply.text) + "}}";
      replies_.push_back(std::move(reply));
      if (replies_.size() == awaited_replies_) changed_.notify_all();
    }
    if (hold_replies_) {
      held_replies_.emplace_back(c, std::move(answer));
      return false;
    }
    Answer(*c, 200, answer);
    return true;
  }
  Answer(*c, 404, Refused(404, "Not Found"));
  return true;
}

// The caller must hold mu_. Update IDs count from 1, so ID n is updates_[n - 1], and confirmed_ is
// the highest ID the client has acknowledged. Returns nullopt if nothing is left to deliver.
std::optional<std::string> BotApiFake::Updates(int64_t offset, size_t limit) {
  const auto total = static_cast<int64_t>(updates_.size());
  // A negative offset counts from the end: with 5 updates and none confirmed, -2 becomes 4 and
  // delivers 4 and 5.
  if (offset < 0) offset = std::max(confirmed_ + 1, total + offset + 1);
  // An offset of 3 confirms 1 and 2. A lower one than before does not bring updates back, and the
  // cap at total keeps an offset of 9 with 5 updates from swallowing a later ID 6.
  if (offset > confirmed_ + 1) confirmed_ = std::min(offset - 1, total);
  const int64_t first = confirmed_ + 1;
  if (first > total) return std::nullopt;
  std::string answer = R"({"ok":true,"result":[)";
  const auto now = Clock::now();
  const int64_t last = std::min(total, first + static_cast<int64_t>(limit) - 1);
  for (int64_t id = first; id <= last; ++id) {
    if (id != first) answer += ',';
    answer += updates_[id - 1];
    // A default time point means not yet served, so repeated delivery keeps the first time.
    if (served_at_[id - 1] == Clock::time_point()) served_at_[id - 1] = now;
  }
  return answer + "]}";
}

// Only queues the plain text; nothing leaves before the next Flush.
void BotApiFake::Answer(Connection& c, int status, std::string_view body) {
  c.queued += "HTTP/1.1 ";
  c.queued += std::to_string(status);
  c.queued += ' ';
  c.queued += StatusText(status);
  c.queued += "\r\nContent-Type: application/json\r\nContent-Length: ";
  c.queued += std::to_string(body.size());
  c.queued += "\r\n\r\n";
  c.queued += body;
}

// Moves answers from queued through TLS into out and on to the socket, as far as it takes them.
void BotApiFake::Flush(const std::shared_ptr<Connection>& c) {
  if (c->closed || c->ssl == nullptr) return;
  // Answers wait in queued until the handshake is done; handshake bytes go out below regardless.
  if (!c->queued.empty() && SSL_is_init_finished(c->ssl)) {
    // Into memory: it takes everything at once.
    SSL_write(c->ssl, c->queued.data(), static_cast<int>(c->queued.size()));
    c->queued.clear();
  }
  BIO* wbio = SSL_get_wbio(c->ssl);
  char* data;
  // This only exposes the bytes without consuming them, hence the reset after the copy.
  const long pending = BIO_get_mem_data(wbio, &data);
  if (pending > 0) {
    c->out.append(data, static_cast<size_t>(pending));
    (void)BIO_reset(wbio);
  }
  while (!c->out.empty()) {
    const ssize_t n = write(c->fd, c->out.data(), c->out.size());
    if (n < 0) {
      if (errno != EAGAIN) {
        Close(c);
        return;
      }
      // The socket is full. The rest stays in out, and Serve comes back here when there is room.
      WatchOut(*c, true);
      return;
    }
    c->out.erase(0, static_cast<size_t>(n));
  }
  // Nothing is left to write; a writable socket still watched for output would keep waking the
  // loop.
  WatchOut(*c, false);
}

void BotApiFake::WatchOut(Connection& c, bool out) {
  if (c.want_out == out) return;
  c.want_out = out;
  loop_->Change(c.fd, out ? EPOLLIN | EPOLLOUT : EPOLLIN);
}

// Answers the held polls that have updates or are past their deadline. With expired_only it does
// not look for updates, and expired polls get an empty list.
void BotApiFake::AnswerHeldPolls(bool expired_only) {
  const auto now = Clock::now();
  std::vector<HeldPoll> still;
  std::vector<std::shared_ptr<Connection>> answered;
  {
    std::lock_guard lock(mu_);
    for (HeldPoll& poll : held_polls_) {
      if (poll.connection->closed) continue;
      std::optional<std::string> answer;
      if (!expired_only) answer = Updates(poll.offset, poll.limit);
      if (!answer && poll.deadline > now) {
        still.push_back(std::move(poll));
        continue;
      }
      Answer(*poll.connection, 200,
             answer.value_or(R"({"ok":true,"result":[]})"));
      answered.push_back(poll.connection);
    }
  }
  // Connections resume only after the lock is released and the list replaced, because
  // ProcessRequests can lead Handle to take mu_ and to add a new poll to held_polls_.
  held_polls_ = std::move(still);
  for (const std::shared_ptr<Connection>& c : answered) {
    c->busy = false;
    ProcessRequests(c);
    Flush(c);
  }
}

// Answers expired polls and returns the earliest deadline left, or the maximum time point if no
// poll is held.
EventLoop::Clock::time_point BotApiFake::Tick() {
  Clock::time_point next = Clock::time_point::max();
  if (held_polls_.empty()) return next;
  const auto now = Clock::now();
  for (const HeldPoll& poll : held_polls_) {
    if (poll.deadline <= now) {
      // This replaces held_polls_, so the walk cannot go on and starts afresh.
      AnswerHeldPolls(true);
      return Tick();
    }
    next = std::min(next, poll.deadline);
  }
  return next;
}

void BotApiFake::AddTexts(const std::vector<Text>& texts) {
  std::vector<std::string> prepared;
  prepared.reserve(texts.size());
  std::unique_lock lock(mu_);
  // The IDs are fixed here but the updates are stored later, so calls must not overlap. The JSON
  // is built between the two locks to keep the loop from waiting on it.
  int64_t id = static_cast<int64_t>(updates_.size());
  lock.unlock();
  for (const Text& t : texts) {
    const std::string from = std::to_string(t.from);
    const std::string chat = std::to_string(t.chat);
    prepared.push_back(
        R"({"update_id":)" + std::to_string(++id) +
        R"(,"message":{"message_id":)" + std::to_string(t.message_id) +
        R"(,"date":0,"from":{"id":)" + from +
        R"(,"is_bot":false,"first_name":"U"},"chat":{"id":)" + chat +
        R"(,"type":")" + (t.from == t.chat ? "private" : "group") +
        R"("},"text":)" + JsonString(t.text) +
        (t.entities.empty() ? "" : R"(,"entities":)" + t.entities) + "}}");
  }
  lock.lock();
  for (std::string& update : prepared) {
    updates_.push_back(std::move(update));
    // Kept the same length as updates_, which Updates relies on when it indexes both.
    served_at_.emplace_back();
  }
  lock.unlock();
  // Posted, since held_polls_ belongs to the loop.
  loop_->Post([this] { AnswerHeldPolls(false); });
}

// Returns false if n replies have not come within limit. Handle notifies when the count equals
// awaited_replies_, which a second call would overwrite, so one thread may wait at a time. A count
// already reached returns at once.
bool BotApiFake::WaitForReplies(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  awaited_replies_ = n;
  return changed_.wait_for(lock, limit, [&] { return replies_.size() >= n; });
}

// Works as WaitForReplies does, with awaited_polls_; held polls count too.
bool BotApiFake::WaitForPolls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  awaited_polls_ = n;
  return changed_.wait_for(lock, limit, [&] { return polls_ >= n; });
}

std::vector<BotApiFake::Reply> BotApiFake::replies() const {
  std::lock_guard lock(mu_);
  return replies_;
}

// Entry i belongs to update ID i + 1 and is a default time point until that update is first
// served.
std::vector<BotApiFake::Clock::time_point> BotApiFake::served_at() const {
  std::lock_guard lock(mu_);
  return served_at_;
}

std::optional<BotApiFake::Clock::time_point> BotApiFake::first_poll_at() const {
  std::lock_guard lock(mu_);
  return first_poll_at_;
}

int BotApiFake::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

// Takes effect when the loop runs the posted task, not on return. Switching it off sends the held
// answers in the order they were held.
void BotApiFake::HoldReplies(bool hold) {
  loop_->Post([this, hold] {
    hold_replies_ = hold;
    if (hold) return;
    // Taken out first, so that requests resumed below do not touch the list being walked.
    auto held = std::move(held_replies_);
    held_replies_.clear();
    for (auto& [c, answer] : held) {
      if (c->closed) continue;
      // Queued before ProcessRequests, so it precedes the answers to requests that waited behind
      // it.
      Answer(*c, 200, answer);
      c->busy = false;
      ProcessRequests(c);
      Flush(c);
    }
  });
}

}  // namespace tarnwick::bench
