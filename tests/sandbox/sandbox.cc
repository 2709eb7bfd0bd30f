/*
 * Runs the bot binary as a child process against an in-process fake Bot API and note server, and
 * turns what a person types into Telegram updates for it. Start builds the fakes first, because
 * the bot's environment and settings carry their addresses. Say, Reply and SendFile each shape a
 * message and hand it to Send, which numbers it and remembers it if it made a memo; Edit reuses
 * that remembered message and goes straight to Deliver. Memos are not kept here but rebuilt from
 * the note server's recorded calls.
 */
#include "tests/sandbox/sandbox.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "api/v1/memo_service.pb.h"
#include "api/v1/resource_service.pb.h"

namespace tarnwick::sandbox {
namespace {

// A made-up bot token: the fake Bot API accepts only this one, and it is no
// real bot's.
constexpr char kBotToken[] = "1:sandbox-bot-token";
// The person's Telegram user ID, which is also their private chat's ID.
constexpr int64_t kUser = 1001;

constexpr auto kStartLimit = std::chrono::seconds(20);
// The console's "no reply within 20 s" text repeats this number, so change both together.
constexpr auto kReplyLimit = std::chrono::seconds(20);
// An edit that changes no memo gets no reply: wait for one only this long.
constexpr auto kEditReplyLimit = std::chrono::seconds(3);
// Memos compares these with the recorded method of each call; a name that no longer matches makes
// it pass over those calls without an error.
constexpr char kCreateMemo[] = "/velnor.api.v1.MemoService/CreateMemo";
constexpr char kCreateMemoComment[] =
    "/velnor.api.v1.MemoService/CreateMemoComment";
constexpr char kCreateResource[] =
    "/velnor.api.v1.ResourceService/CreateResource";
constexpr char kUpdateMemo[] = "/velnor.api.v1.MemoService/UpdateMemo";
constexpr char kDeleteMemo[] = "/velnor.api.v1.MemoService/DeleteMemo";

}  // namespace

Result<std::unique_ptr<Sandbox>> Sandbox::Start(std::string binary) {
  std::unique_ptr<Sandbox> s(new Sandbox);
  auto ca = fakes::TestCa::Create();
  if (!ca) return Fail(Error::Wrap("create test CA", ca.error()));
  // Moved into the sandbox before use, so that the fake Bot API's certificate authority lives as
  // long as the sandbox does.
  s->ca_ = std::move(*ca);
  auto telegram = fakes::FakeTelegram::Start(kBotToken, *s->ca_);
  if (!telegram) {
    return Fail(Error::Wrap("start fake Bot API", telegram.error()));
  }
  s->telegram_ = std::move(*telegram);
  auto notes = fakes::FakeNoteServer::Start({{kDemoToken, kDemoNickname}});
  if (!notes) return Fail(Error::Wrap("start note server", notes.error()));
  s->notes_ = std::move(*notes);

  // The proxy variable leads the bot's HTTPS requests to the fake Bot API, and the certificate
  // file makes its TLS accept the test authority.
  std::map<std::string, std::string> env = {
      {"HTTPS_PROXY", s->telegram_->proxy_url()},
      {"SSL_CERT_FILE", s->ca_->ca_file()}};
  // The log shows local time as the person's own shell would.
  if (const char* tz = std::getenv("TZ")) env["TZ"] = tz;
  s->bot_ = std::make_unique<e2e::BotProcess>(
      // The bot runs in a working directory of its own.
      e2e::BotProcess::Options{
          .binary = std::filesystem::absolute(binary),
          .dotenv = "SERVER_ADDR=" + s->notes_->address() +
                    "\nBOT_TOKEN=" + kBotToken +
                    "\nATTACHMENTS=true\nMARKDOWN=true\nEDITS=true"
                    "\nCOMMENTS=true\n",
          .env = std::move(env)});
  // Matches the bot's own log text, so rewording that line there makes every start fail here. The
  // error copies standard error because the process object is destroyed on return.
  if (!s->bot_->WaitForStderr("INFO tarnwick started", kStartLimit)) {
    return Fail("the bot at " + binary + " did not start serving; it wrote:\n" +
                s->bot_->Stderr());
  }
  return s;
}

// Members are destroyed in reverse order of declaration, so bot_ goes before the fakes it talks
// to; keep it declared after them.
Sandbox::~Sandbox() = default;

std::optional<std::string> Sandbox::Say(std::string_view text,
                                        nlohmann::json entities) {
  nlohmann::json update = fakes::FakeTelegram::TextUpdate(kUser, kUser, text);
  if (!entities.empty()) update["message"]["entities"] = std::move(entities);
  return Send(std::move(update));
}

// Skips Send so that the message keeps its ID and the remembered copy stays as first sent; a
// second edit therefore starts from the original again.
Result<std::optional<std::string>> Sandbox::Edit(std::string_view text,
                                                 nlohmann::json entities) {
  if (!last_memo_message_) return Fail("no message has made a memo yet");
  // Telegram sends the whole message again, with the edit's date.
  nlohmann::json message = *last_memo_message_;
  // SendFile removes "text", so its absence marks a photo or document, even one sent without a
  // caption.
  const bool caption = !message.contains("text");
  // The old entities hold offsets into the old text and must not outlive it.
  message.erase(caption ? "caption_entities" : "entities");
  message[caption ? "caption" : "text"] = std::string(text);
  if (!entities.empty()) {
    message[caption ? "caption_entities" : "entities"] = std::move(entities);
  }
  message["edit_date"] = 1;
  return Deliver({{"edited_message", std::move(message)}}, kEditReplyLimit);
}

Result<std::optional<std::string>> Sandbox::Reply(std::string_view text,
                                                  nlohmann::json entities) {
  if (!last_memo_message_) return Fail("no message has made a memo yet");
  nlohmann::json update = fakes::FakeTelegram::TextUpdate(kUser, kUser, text);
  if (!entities.empty()) update["message"]["entities"] = std::move(entities);
  // If the bot answers "Comment added", Send makes this reply the remembered message, and the next
  // Edit or Reply applies to the comment.
  update["message"]["reply_to_message"] = *last_memo_message_;
  return Send(std::move(update));
}

Result<std::optional<std::string>> Sandbox::SendFile(FileKind kind,
                                                     const std::string& path,
                                                     std::string_view caption) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // Inserting an empty buffer sets the stream's failbit, so an empty file is reported here too. No
  // file or message number has been used up yet.
  if (!in || !(bytes << in.rdbuf())) return Fail("cannot read " + path);
  const std::string data = std::move(bytes).str();
  const std::string id = "file" + std::to_string(++files_sent_);
  const std::string name = std::filesystem::path(path).filename();
  // As the first file, cat.png sent as a photo becomes photos/file1.jpg; as a document it becomes
  // documents/file1.png.
  const bool photo = kind == FileKind::kPhoto;
  // Telegram keeps photos as JPEG under photos/, documents as sent.
  const std::string file_path =
      photo ? "photos/" + id + ".jpg"
            : "documents/" + id +
                  std::filesystem::path(path).extension().string();
  const auto size = static_cast<int64_t>(data.size());
  // Registered before the update is queued, since the bot may ask for the file as soon as it sees
  // the ID.
  telegram_->AddFile(id, data, file_path);
  nlohmann::json file = {
      {"file_id", id}, {"file_unique_id", "AgAD" + id}, {"file_size", size}};
  nlohmann::json update = fakes::FakeTelegram::TextUpdate(kUser, kUser, "");
  nlohmann::json& message = update["message"];
  message.erase("text");
  if (photo) {
    file["width"] = 1280;
    file["height"] = 960;
    message["photo"] = nlohmann::json::array({file});
  } else {
    file["file_name"] = name;
    message["document"] = file;
  }
  if (!caption.empty()) message["caption"] = std::string(caption);
  return Send(std::move(update));
}

std::optional<std::string> Sandbox::Send(nlohmann::json update) {
  update["message"]["message_id"] = ++messages_sent_;
  // Copied now because the update is moved away below, and with its ID already set, which Edit and
  // Reply depend on.
  const nlohmann::json message = update["message"];
  std::optional<std::string> reply = Deliver(std::move(update), kReplyLimit);
  // Any other answer, or none, leaves the earlier remembered message in place.
  if (reply && (reply->starts_with("Memo created") ||
                reply->starts_with("Comment added"))) {
    last_memo_message_ = message;
  }
  return reply;
}

std::optional<std::string> Sandbox::Deliver(nlohmann::json update,
                                            std::chrono::milliseconds limit) {
  // Counted before queueing, or a quick reply would be missed. With 3 replies so far, it waits for
  // a fourth and returns index 3. Nothing else ties a reply to its update, so updates must be sent
  // one at a time.
  const size_t before = telegram_->replies().size();
  telegram_->AddUpdate(std::move(update));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Waits in short slices so that a bot that has ended is noticed within about 100 ms instead of
  // at the limit.
  while (
      !telegram_->WaitForReplies(before + 1, std::chrono::milliseconds(100))) {
    if (!BotRunning() || std::chrono::steady_clock::now() >= deadline) {
      return std::nullopt;
    }
  }
  return telegram_->replies().at(before).text;
}

// Replays the calls in order, so later updates and deletions act on the entries built up so far.
std::vector<Sandbox::Memo> Sandbox::Memos() const {
  std::vector<Memo> memos;
  for (const fakes::FakeNoteServer::Call& call : notes_->calls()) {
    if ((call.method == kCreateMemo || call.method == kCreateMemoComment) &&
        !call.memo.empty()) {
      memos.push_back({call.memo, call.content, call.parent, {}});
    }
    velnor::api::v1::CreateResourceRequest resource;
    if (call.method == kCreateResource && !call.resource.empty() &&
        resource.ParseFromString(call.request)) {
      // A file whose memo is not in the list at this point is left out.
      for (Memo& memo : memos) {
        if (memo.name != resource.resource().memo()) continue;
        memo.files.push_back(
            resource.resource().filename() + " (" + resource.resource().type() +
            ", " + std::to_string(resource.resource().size()) + " bytes)");
      }
    }
    if (call.method == kUpdateMemo && !call.memo.empty()) {
      for (Memo& memo : memos) {
        if (memo.name == call.memo) memo.content = call.content;
      }
    }
    velnor::api::v1::DeleteMemoRequest deleted;
    if (call.method == kDeleteMemo && deleted.ParseFromString(call.request)) {
      std::erase_if(memos,
                    [&](const Memo& m) { return m.name == deleted.name(); });
    }
  }
  return memos;
}

std::vector<std::string> Sandbox::TakeLogLines() {
  // Guards log_taken_, as the console's logger thread and its reading thread both call this.
  std::lock_guard lock(log_mu_);
  const std::string err = bot_->Stderr();
  std::vector<std::string> lines;
  size_t end;
  // An unfinished last line waits for its newline: from "a\nb" this returns "a" and moves the
  // offset to 2.
  while ((end = err.find('\n', log_taken_)) != std::string::npos) {
    lines.push_back(err.substr(log_taken_, end - log_taken_));
    log_taken_ = end + 1;
  }
  return lines;
}

// Signal 0 delivers nothing; kill then only checks that the process exists.
bool Sandbox::BotRunning() {
  // WaitExit answers nothing both while the process runs and after a signal
  // ended it; a reaped process no longer exists for kill.
  return !bot_->WaitExit(std::chrono::milliseconds(0)) &&
         kill(bot_->pid(), 0) == 0;
}

}  // namespace tarnwick::sandbox
