/*
 * Plays the Telegram Bot API over HTTP for tests. A test queues updates and files; the bot's
 * requests come in through Handle, which checks the token in the path, lets a fault hook answer
 * first, and then serves the method. getUpdates is a long poll that sleeps on changed_ until an
 * update is queued, and the same condition variable wakes tests that wait for polls or replies. An
 * update's place in updates_ fixes its ID, and mu_ guards the queues and logs that the test and
 * the server's threads share.
 */
#include "tests/fakes/fake_telegram.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include "tests/fakes/multipart.h"

namespace tarnwick::fakes {
namespace {

// The most updates one getUpdates answer carries. With 250 queued, a bot that confirms each batch
// gets 100, 100 and 50.
constexpr size_t kBatchLimit = 100;

HttpResponse Json(int status, const nlohmann::json& body) {
  HttpResponse response;
  response.status = status;
  response.body = body.dump();
  return response;
}

// The shape of a Bot API error, with the same code as HTTP status and as error_code.
HttpResponse Refused(int code, std::string_view description) {
  return Json(code, {{"ok", false},
                     {"error_code", code},
                     {"description", std::string(description)}});
}

// Lenient on purpose of use: text without a leading number, or one out of range, gives 0, and
// trailing characters are ignored. So "-100" gives -100, "12ab" gives 12 and "ab" gives 0.
int64_t ToInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

}  // namespace

// confirmed_ starts one below the first ID, meaning that nothing has been let go of yet: with a
// first ID of 1 it is 0.
FakeTelegram::FakeTelegram(std::string token, int64_t first_update_id)
    : token_(std::move(token)),
      first_id_(first_update_id),
      confirmed_(first_update_id - 1) {}

FakeTelegram::~FakeTelegram() {
  // The tunnels lead into the server, so they are closed first. Both go while the fields that
  // Handle uses through its raw pointer still exist.
  proxy_.reset();
  server_.reset();
}

Result<std::unique_ptr<FakeTelegram>> FakeTelegram::Start(
    std::string token, const TestCa& ca, int64_t first_update_id) {
  std::unique_ptr<FakeTelegram> fake(
      new FakeTelegram(std::move(token), first_update_id));
  // The handler keeps this raw pointer. It stays valid when the unique_ptr is moved to the caller,
  // since the object itself does not move.
  FakeTelegram* self = fake.get();
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Start(
      [self](const HttpRequest& r) { return self->Handle(r); },
      ca.server_tls());
  if (!server) return Fail(server.error());
  fake->server_ = std::move(*server);
  // Started second because it needs the server's port. It sends each CONNECT there whatever host
  // was asked for, so a bot can use its usual API address.
  Result<std::unique_ptr<ConnectProxy>> proxy =
      ConnectProxy::Start(fake->server_->port());
  if (!proxy) return Fail(proxy.error());
  fake->proxy_ = std::move(*proxy);
  return fake;
}

// Without TLS settings and without a proxy: the bot is pointed at url() directly. Update IDs start
// at 1.
Result<std::unique_ptr<FakeTelegram>> FakeTelegram::StartPlain(
    std::string token) {
  std::unique_ptr<FakeTelegram> fake(new FakeTelegram(std::move(token), 1));
  FakeTelegram* self = fake.get();
  Result<std::unique_ptr<HttpServer>> server = HttpServer::Start(
      [self](const HttpRequest& r) { return self->Handle(r); });
  if (!server) return Fail(server.error());
  fake->server_ = std::move(*server);
  return fake;
}

std::string FakeTelegram::url() const {
  return "http://127.0.0.1:" + std::to_string(server_->port());
}

HttpResponse FakeTelegram::Handle(const HttpRequest& request) {
  // File downloads have a path of their own beside the methods and consult the hook in ServeFile,
  // once the path is decoded.
  if (request.target.starts_with("/file/bot" + token_ + "/")) {
    return ServeFile(request);
  }
  const std::string prefix = "/bot" + token_ + "/";
  if (!request.target.starts_with(prefix)) {
    return Refused(401, "Unauthorized");
  }
  // The rest of the target is compared whole, so a query string or different capitals would end in
  // the 404 below.
  const std::string method = request.target.substr(prefix.size());
  {
    std::unique_lock lock(mu_);
    if (fault_) {
      // Runs on a copy and without the lock, so the hook may block or use the fake's own methods.
      // It comes before any recording: a request the hook answers appears in neither polls() nor
      // replies().
      FaultHook hook = fault_;
      lock.unlock();
      if (std::optional<HttpResponse> answer = hook(method, request)) {
        return *answer;
      }
    }
  }
  if (method == "getMe") {
    return Json(200, {{"ok", true},
                      {"result",
                       {{"id", 4242},
                        {"is_bot", true},
                        {"first_name", "Tarnwick"},
                        {"username", "tarnwick_bot"}}}});
  }
  if (method == "getUpdates") return GetUpdates(request);
  if (method == "getFile") return GetFile(request);
  if (method == "sendMessage") {
    Result<std::vector<FormPart>> parts = ParseMultipart(
        request.Header("content-type").value_or(""), request.body);
    if (!parts) return Refused(400, "Bad Request: " + parts.error().text());
    Reply reply;
    reply.at = Clock::now();
    for (const FormPart& part : *parts) {
      reply.fields.push_back(part.name);
      if (part.name == "chat_id") reply.chat_id = part.value;
      if (part.name == "text") reply.text = part.value;
    }
    // Telegram never gives a message ID twice: the count goes on across
    // the fakes that one test starts in turn.
    static std::atomic<int64_t> sent{0};
    reply.message_id = kFirstSentId + sent++;
    std::lock_guard lock(mu_);
    // Built before the reply is moved into the log, as it reads the reply's fields.
    nlohmann::json result = {
        {"message_id", reply.message_id},
        {"date", 0},
        {"chat", {{"id", ToInt(reply.chat_id)}, {"type", "private"}}},
        {"text", reply.text}};
    replies_.push_back(std::move(reply));
    changed_.notify_all();
    return Json(200, {{"ok", true}, {"result", std::move(result)}});
  }
  return Refused(404, "Not Found");
}

HttpResponse FakeTelegram::GetUpdates(const HttpRequest& request) {
  Result<std::vector<FormPart>> parts =
      ParseMultipart(request.Header("content-type").value_or(""), request.body);
  if (!parts) return Refused(400, "Bad Request: " + parts.error().text());
  Poll poll;
  int64_t timeout = 0;
  for (const FormPart& part : *parts) {
    poll.fields.push_back(part.name + "=" + part.value);
    if (part.name == "offset") poll.offset = ToInt(part.value);
    if (part.name == "timeout") timeout = ToInt(part.value);
  }
  // An offset below the first ID, zero and negative ones included, means the start of the queue.
  int64_t offset = std::max<int64_t>(poll.offset, first_id_);

  std::unique_lock lock(mu_);
  // Logged on arrival, before the wait, so WaitForPolls can tell that a bot is now waiting for
  // updates.
  polls_.push_back(poll);
  // As Telegram does: an offset lets go of every update before it, and an
  // update let go of is never served again, whatever later offsets ask.
  confirmed_ = std::max(confirmed_, offset - 1);
  // With IDs 1 to 3 queued, offset 3 sets confirmed_ to 2 and serves update 3. Offset 4 then
  // confirms all three and waits. If offset 1 comes after that, confirmed_ stays at 3 and the poll
  // still starts at 4.
  offset = confirmed_ + 1;
  changed_.notify_all();
  // Ends when an update at or past the offset exists, when the timeout passes, or when the server
  // stops, so an open poll does not hold up shutdown. The lock is released while waiting, which
  // lets the test add updates. A timeout of 0 answers at once.
  changed_.wait_for(
      lock, request.server_stopping, std::chrono::seconds(timeout), [&] {
        return first_id_ + static_cast<int64_t>(updates_.size()) > offset;
      });
  HttpResponse response;
  // Put together as text because the updates are stored serialized; those from AddRawUpdate thus
  // go out byte for byte.
  response.body = R"({"ok":true,"result":[)";
  const auto now = Clock::now();
  for (size_t i = static_cast<size_t>(offset - first_id_), n = 0;
       i < updates_.size() && n < kBatchLimit; ++i, ++n) {
    if (n > 0) response.body += ',';
    response.body += updates_[i];
    // Only the first delivery is timed. A default time_point marks an update not served yet, and
    // serving it again leaves its time alone.
    if (served_at_[i] == Clock::time_point()) served_at_[i] = now;
  }
  lock.unlock();
  response.body += "]}";
  return response;
}

HttpResponse FakeTelegram::GetFile(const HttpRequest& request) {
  Result<std::vector<FormPart>> parts =
      ParseMultipart(request.Header("content-type").value_or(""), request.body);
  if (!parts) return Refused(400, "Bad Request: " + parts.error().text());
  std::string file_id;
  for (const FormPart& part : *parts) {
    if (part.name == "file_id") file_id = part.value;
  }
  // Held until the answer is built, since the iterator points into files_.
  std::lock_guard lock(mu_);
  auto it = files_.find(file_id);
  if (it == files_.end()) return Refused(400, "Bad Request: invalid file_id");
  return Json(200, {{"ok", true},
                    {"result",
                     {{"file_id", file_id},
                      {"file_unique_id", "u-" + file_id},
                      {"file_size", it->second.reported_size},
                      {"file_path", it->second.file_path}}}});
}

HttpResponse FakeTelegram::ServeFile(const HttpRequest& request) {
  const std::string prefix = "/file/bot" + token_ + "/";
  // The bot percent-encodes the path; decode it back.
  std::string path;
  const std::string_view raw =
      std::string_view(request.target).substr(prefix.size());
  // Decodes %XX only when two hex digits follow; anything else is kept as it is. "a%20b" becomes
  // "a b", whereas "%zz" and a final "%4" stay unchanged.
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned byte = 0;
    const char* hex = raw.data() + i + 1;
    if (raw[i] == '%' && i + 2 < raw.size() &&
        std::from_chars(hex, hex + 2, byte, 16).ptr == hex + 2) {
      path += static_cast<char>(byte);
      i += 2;
    } else {
      path += raw[i];
    }
  }
  std::unique_lock lock(mu_);
  // Logged before the hook runs, so downloads() also counts attempts that the hook fails or that
  // find no file.
  downloads_.push_back(path);
  if (fault_) {
    FaultHook hook = fault_;
    lock.unlock();
    if (std::optional<HttpResponse> answer = hook("file/" + path, request)) {
      return *answer;
    }
    // Taken again because the search below reads files_.
    lock.lock();
  }
  for (const auto& [id, file] : files_) {
    if (file.file_path != path) continue;
    HttpResponse response;
    response.content_type = "application/octet-stream";
    response.body = file.bytes;
    return response;
  }
  return Refused(404, "Not Found");
}

void FakeTelegram::AddFile(std::string file_id, std::string bytes,
                           std::string file_path,
                           std::optional<int64_t> reported_size) {
  std::lock_guard lock(mu_);
  // Read before bytes is moved from. A reported_size that differs from it lets getFile announce a
  // size the download does not have.
  const auto size = static_cast<int64_t>(bytes.size());
  files_[std::move(file_id)] = {std::move(bytes), std::move(file_path),
                                reported_size.value_or(size)};
}

std::vector<std::string> FakeTelegram::downloads() const {
  std::lock_guard lock(mu_);
  return downloads_;
}

// Leaves out update_id, which AddUpdates assigns. Equal IDs make a private chat: from 7 and chat 7
// is private, from 7 and chat -100 a group.
nlohmann::json FakeTelegram::TextUpdate(int64_t from, int64_t chat,
                                        std::string_view text) {
  return {
      {"message",
       {{"message_id", 1},
        {"date", 0},
        {"from", {{"id", from}, {"is_bot", false}, {"first_name", "U"}}},
        {"chat", {{"id", chat}, {"type", from == chat ? "private" : "group"}}},
        {"text", std::string(text)}}}};
}

int64_t FakeTelegram::AddText(int64_t from, int64_t chat,
                              std::string_view text) {
  return AddUpdate(TextUpdate(from, chat, text));
}

int64_t FakeTelegram::AddUpdate(nlohmann::json update) {
  std::vector<nlohmann::json> one;
  one.push_back(std::move(update));
  AddUpdates(std::move(one));
  std::lock_guard lock(mu_);
  return first_id_ + static_cast<int64_t>(updates_.size()) - 1;
}

void FakeTelegram::AddUpdates(std::vector<nlohmann::json> updates) {
  // One lock spans the whole batch, so a waiting poll sees all of it or nothing.
  std::lock_guard lock(mu_);
  for (nlohmann::json& update : updates) {
    // Replaces any update_id the caller set. With a first ID of 1 and three updates queued, the
    // next gets 4. served_at_ grows along with updates_, since both are read by the same index.
    update["update_id"] = first_id_ + static_cast<int64_t>(updates_.size());
    updates_.push_back(update.dump());
    served_at_.emplace_back();
  }
  changed_.notify_all();
}

// Takes the text that follows update_id inside the object, without the outer braces, and does not
// parse it, so a test can send JSON the library would not write. It must not be empty, because a
// comma is always put before it.
int64_t FakeTelegram::AddRawUpdate(std::string_view members) {
  std::lock_guard lock(mu_);
  const int64_t id = first_id_ + static_cast<int64_t>(updates_.size());
  updates_.push_back("{\"update_id\":" + std::to_string(id) + "," +
                     std::string(members) + "}");
  served_at_.emplace_back();
  changed_.notify_all();
  return id;
}

// Counts from the start of the fake, not from this call, so a test waiting for one more reply
// passes the new total.
bool FakeTelegram::WaitForReplies(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return replies_.size() >= n; });
}

bool FakeTelegram::WaitForPolls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return polls_.size() >= n; });
}

int64_t FakeTelegram::confirmed() const {
  std::lock_guard lock(mu_);
  return confirmed_;
}

int64_t FakeTelegram::next_update_id() const {
  std::lock_guard lock(mu_);
  return first_id_ + static_cast<int64_t>(updates_.size());
}

std::vector<FakeTelegram::Reply> FakeTelegram::replies() const {
  std::lock_guard lock(mu_);
  return replies_;
}

std::vector<FakeTelegram::Poll> FakeTelegram::polls() const {
  std::lock_guard lock(mu_);
  return polls_;
}

// Entry i belongs to the update with ID first_id_ + i.
std::vector<FakeTelegram::Clock::time_point> FakeTelegram::served_at() const {
  std::lock_guard lock(mu_);
  return served_at_;
}

// A request that has already copied the previous hook still finishes with it; an empty hook turns
// faults off.
void FakeTelegram::SetFaultHook(FaultHook hook) {
  std::lock_guard lock(mu_);
  fault_ = std::move(hook);
}

}  // namespace tarnwick::fakes
