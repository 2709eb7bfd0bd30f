// Drives the whole handling of one update as the bot's worker does it: the
// input is the JSON text of one element of a getUpdates result; it is
// decoded as the poller decodes a batch, and every update that decodes goes
// to the handler of two services, one with every option off and one with
// attachments, Markdown, edits and comments on. Both call a real note server (a
// fake on loopback gRPC that accepts a few tokens, creates memos and resources
// and fails the calls a file's ID asks it to) and reply through a real Bot API
// client to a loopback HTTP fake, which also answers getFile and serves the
// files.
//
// Beyond not crashing, every input is held to the handling rule: an update
// whose message has a sender gets exactly one reply, in the message's chat,
// with the text that the rule gives for the sender's binding (the model of
// tests/model/handling.h, which also tells a reply that must become a comment
// on its thread's memo); with Markdown on, its memo holds a forward's origin
// line, then the text with markup added only, as written outside its
// formatting, and a text with neither entities nor origin is saved as written.
// An edit gets no reply and makes no call with edits off; with them on, at most
// one UpdateMemo of the content alone, with the sender's token, of the memo
// (or comment) that the edited message made for this sender and with content
// that differs from the memo's, answered "Memo updated: <memo>" or "Failed to
// update memo" (for a comment, "Comment updated: <memo>" or "Failed to update
// comment") as the call went, and nothing else; an edit of a plain text memo to
// another plain text must update it. Any other update gets no reply and makes
// no call. A file that is saved is held to what saving must keep whatever the
// outcome: every call carries the sender's token, the resource holds the bytes
// served for the path getFile gave and a file name that cannot steer a path,
// nothing outside that path is fetched, and a failure removes what it created.
//
// A file's ID is a small script for the fakes: getFile answers it with the
// ID itself as the file_path (and the path as the file's bytes) unless the
// ID holds "gone" (unknown file), "toobig" (Telegram's own size refusal),
// "huge" (a size over the limit) or "nopath" (no file_path); "!memo",
// "!com", "!res", "!upd", "!set" and "!del" fail CreateMemo,
// CreateMemoComment, CreateResource, UpdateMemo, SetMemoResources and the
// deletions. An edited text holding
// "!upd" fails its UpdateMemo likewise.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/v1/memo_service.pb.h"
#include "api/v1/resource_service.pb.h"
#include "attachments/saver.h"
#include "client.h"
#include "grpcconn/channel.h"
#include "markdown/kept_text.h"
#include "markdown/origin.h"
#include "tarnwick.h"
#include "telegram/bot.h"
#include "telegram/decode.h"
#include "tests/fakes/fake_note_server.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/multipart.h"
#include "tests/model/bot_api.h"
#include "tests/model/handling.h"

namespace tarnwick {
namespace {

namespace v1 = velnor::api::v1;
using fakes::FakeNoteServer;
using fakes::HttpRequest;
using fakes::HttpResponse;
using model::ApiTraffic;
using model::Authorization;
using model::Handling;
using model::kCreateMemo;
using model::kCreateMemoComment;
using model::kGetAuthStatus;
using model::kNotes;
using model::kSurelyRecorded;
using model::kUpdateMemo;
using model::SentMessage;
using model::Tokens;

constexpr char kBotToken[] = "4242:fuzz-bot-token";
constexpr char kSetMemoResources[] =
    "/velnor.api.v1.MemoService/SetMemoResources";
constexpr char kDeleteMemo[] = "/velnor.api.v1.MemoService/DeleteMemo";
constexpr char kCreateResource[] =
    "/velnor.api.v1.ResourceService/CreateResource";
constexpr char kDeleteResource[] =
    "/velnor.api.v1.ResourceService/DeleteResource";

constexpr std::string_view kFailed = "Failed to create memo";
constexpr std::string_view kCommentFailed = "Failed to add comment";
constexpr std::string_view kUpdated = "Memo updated: ";
constexpr std::string_view kUpdateFailed = "Failed to update memo";
constexpr std::string_view kCommentUpdated = "Comment updated: ";
constexpr std::string_view kCommentUpdateFailed = "Failed to update comment";
constexpr std::string_view kTooBig = "File is too big to save (limit 20 MB)";

// True if `text` is one of the replies to an edit.
bool IsEditReply(std::string_view text) {
  return text.starts_with(kUpdated) || text == kUpdateFailed ||
         text.starts_with(kCommentUpdated) || text == kCommentUpdateFailed;
}

// The file IDs of a message, each size of a photo's included.
std::string FileIds(const telegram::Message& m) {
  std::string ids;
  for (const telegram::MediaFile& size : m.photo) ids += size.file_id + "\n";
  for (const auto* file : {&m.document, &m.audio, &m.voice, &m.video,
                           &m.video_note, &m.animation}) {
    if (file->has_value()) ids += (*file)->file_id + "\n";
  }
  return ids;
}

[[noreturn]] void Violated(std::string_view what, const telegram::Message& m,
                           bool options) {
  std::fprintf(stderr,
               "handling rule violated (options %s): %.*s\n  message %lld "
               "from %lld in chat %lld, text of %zu bytes with %zu entities, "
               "caption of %zu bytes, %s, album \"%s\", file IDs:\n%s",
               options ? "on" : "off", static_cast<int>(what.size()),
               what.data(), static_cast<long long>(m.message_id),
               static_cast<long long>(m.from ? m.from->id : 0),
               static_cast<long long>(m.chat.id), m.text.size(),
               m.entities.size(), m.caption.size(),
               m.forward_origin ? "forwarded" : "not forwarded",
               m.media_group_id.c_str(), FileIds(m).c_str());
  std::abort();
}

// True if `name` could not steer a path or break a line: not empty, no
// separator, no ASCII control.
bool SafeFilename(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

class World {
 public:
  // Starts the fakes, the bot and the two services, and binds a few senders
  // with edge-case IDs so that every run, a lone input's included, sees both
  // bound and unbound senders.
  World() {
    Result<std::unique_ptr<FakeNoteServer>> notes =
        FakeNoteServer::Start(Tokens());
    Result<std::unique_ptr<fakes::HttpServer>> api = fakes::HttpServer::Start(
        [this](const HttpRequest& r) { return bot_api_.Handle(r); });
    if (!notes || !api) Die("cannot start the fakes");
    notes_ = std::move(*notes);
    api_ = std::move(*api);
    notes_->SetFaultHook([this](const FakeNoteServer::Call& call) {
      return Fault(call.method);
    });
    Result<std::shared_ptr<grpc::Channel>> channel =
        grpcconn::OpenChannel(notes_->address(), proxy::Environment{});
    if (!channel) Die(channel.error().text());
    for (bool on : {false, true}) {
      services_.push_back(
          std::make_unique<Service>(Config{.ServerAddr = notes_->address(),
                                           .BotToken = kBotToken,
                                           .Attachments = on,
                                           .Markdown = on,
                                           .Edits = on,
                                           .Comments = on},
                                    NewVelnorClient(*channel)));
    }
    Result<std::unique_ptr<telegram::Bot>> bot = telegram::Bot::New(
        kBotToken,
        [](std::stop_token, telegram::Bot&, const telegram::Update&) {},
        {.base_url = api_->url()});
    if (!bot) Die(bot.error().text());
    bot_ = std::move(*bot);
    bot_api_.TakeTraffic();

    const int64_t kMin = std::numeric_limits<int64_t>::min();
    const int64_t kMax = std::numeric_limits<int64_t>::max();
    for (auto [user, token] : {std::pair<int64_t, const char*>{1, "tok-a"},
                               {-1, "tok b"},
                               {0, "tok-nameless"},
                               {kMin, "tok-a"},
                               {kMax, "tok b"}}) {
      telegram::Update update;
      update.message.emplace();
      update.message->from.emplace().id = user;
      update.message->chat.id = user;
      update.message->text = std::string("/start ") + token;
      Handle(update);
    }
  }

  // Has each service handle `update` and checks what it was answered and
  // what it asked the note server and the Bot API.
  void Handle(const telegram::Update& update) {
    for (size_t i = 0; i < services_.size(); ++i) {
      const bool on = i == 1;
      const bool saves_file = on && update.message &&
                              update.message->text.empty() &&
                              attachments::CarriesFile(*update.message);
      {
        std::lock_guard lock(mu_);
        faults_.clear();
        if (saves_file) faults_ = FileIds(*update.message);
        if (!update.message && update.edited_message) {
          faults_ = update.edited_message->text;
        }
      }
      services_[i]->handler(std::stop_token(), *bot_, update);
      ApiTraffic traffic = bot_api_.TakeTraffic();
      std::vector<FakeNoteServer::Call> calls = notes_->TakeCalls();
      if (update.edited_message) {
        // The edit is handled first. Beside a message (which Telegram never
        // sends, a hostile client may), its reply is told by its text, and
        // its call comes with it.
        ApiTraffic edit_traffic;
        std::vector<FakeNoteServer::Call> edit_calls;
        if (!update.message) {
          edit_traffic = std::exchange(traffic, {});
          edit_calls = std::exchange(calls, {});
        } else if (!traffic.replies.empty() &&
                   IsEditReply(traffic.replies.front().text)) {
          edit_traffic.replies.push_back(traffic.replies.front());
          traffic.replies.erase(traffic.replies.begin());
          if (!calls.empty()) {
            edit_calls.push_back(calls.front());
            calls.erase(calls.begin());
          }
        }
        CheckEdit(*update.edited_message, on, records_[i], edit_traffic,
                  edit_calls);
      }
      Check(update, on, saves_file, records_[i], traffic, calls);
    }
  }

 private:
  [[noreturn]] static void Die(std::string_view why) {
    std::fprintf(stderr, "handler_fuzz: %.*s\n", static_cast<int>(why.size()),
                 why.data());
    std::abort();
  }

  // The failure the file being saved asks for `method`, if any.
  std::optional<grpc::Status> Fault(std::string_view method) const {
    static const std::pair<const char*, std::string_view> kMarks[] = {
        {"!memo", kCreateMemo},      {"!com", kCreateMemoComment},
        {"!res", kCreateResource},   {"!upd", kUpdateMemo},
        {"!set", kSetMemoResources}, {"!del", kDeleteResource},
        {"!del", kDeleteMemo}};
    std::lock_guard lock(mu_);
    for (const auto& [mark, failed] : kMarks) {
      if (method == failed && faults_.find(mark) != std::string::npos) {
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "fuzz fault");
      }
    }
    return std::nullopt;
  }

  // Checks the handling of an edit of `m` by a service with edits `on`.
  void CheckEdit(const telegram::Message& m, bool on,
                 Handling::Records& records, const ApiTraffic& traffic,
                 const std::vector<FakeNoteServer::Call>& calls) {
    const auto require = [&](bool ok, std::string_view what) {
      if (!ok) Violated(what, m, on);
    };
    require(traffic.strays.empty() && traffic.downloads.empty() &&
                traffic.answered_paths.empty(),
            "an edit that used the Bot API beyond a reply");
    if (!on || !m.from) {
      require(traffic.replies.empty() && calls.empty(),
              "an edit handled with edits off or without a sender");
      return;
    }
    require(calls.size() <= 1, "more than one call for an edit");
    require(traffic.replies.size() == calls.size(),
            "an edit answered without an update, or updated unanswered");
    const int64_t user = m.from->id;
    const std::string* const bound = model_.Bound(user);
    auto record = records.by_message.find(std::pair(m.chat.id, m.message_id));
    // A message that made nothing of its own (the bot's answer, an album
    // item) is no memo's to update.
    if (record != records.by_message.end() && record->second.memo.empty()) {
      record = records.by_message.end();
    }
    const bool known = record != records.by_message.end();
    if (calls.empty()) {
      // A plain text memo edited to another plain text by its bound owner
      // must be updated.
      const bool plain = m.entities.empty() && !m.forward_origin &&
                         m.caption.empty() && FileIds(m).empty() &&
                         !m.text.empty() && !m.text.starts_with("/");
      require(!(plain && bound != nullptr && known &&
                record->second.made == Handling::Made::kText &&
                record->second.owner == user &&
                records.count - record->second.seq < kSurelyRecorded &&
                model_.contents().at(record->second.memo) != m.text),
              "an edit of a plain text memo that did not update it");
      return;
    }
    const FakeNoteServer::Call& call = calls[0];
    require(call.method == kUpdateMemo, "an edit made a call but UpdateMemo");
    require(bound != nullptr && call.metadata.size() == 1 &&
                Authorization(call) == "Bearer " + *bound,
            "an UpdateMemo without the sender's token");
    require(call.update_mask == std::vector<std::string>{"content"},
            "an UpdateMemo of more than the content");
    v1::UpdateMemoRequest request;
    require(request.ParseFromString(call.request), "an unreadable UpdateMemo");
    const bool made = known && record->second.owner == user &&
                      request.memo().name() == record->second.memo &&
                      model_.owners().contains(record->second.memo) &&
                      model_.owners().at(record->second.memo) == user;
    if (!made) {
      std::fprintf(stderr, "UpdateMemo of \"%s\"; the message's record: %s\n",
                   request.memo().name().c_str(),
                   known ? (record->second.memo + " of " +
                            std::to_string(record->second.owner))
                               .c_str()
                         : "none");
    }
    require(made,
            "an UpdateMemo of a memo this message did not make for its sender");
    require(call.content != model_.contents().at(record->second.memo),
            "an UpdateMemo that leaves the content as it was");
    if (m.entities.empty() && m.caption_entities.empty() && !m.forward_origin) {
      require(call.content == (m.text.empty() ? m.caption : m.text),
              "an unformatted edit not saved as written");
    }
    const SentMessage& reply = traffic.replies.front();
    require(reply.fields == std::vector<std::string>{"chat_id", "text"} &&
                reply.chat_id == std::to_string(m.chat.id),
            "the reply to an edit went elsewhere");
    const bool comment = record->second.comment;
    if (call.memo.empty()) {
      require(reply.text == (comment ? kCommentUpdateFailed : kUpdateFailed),
              "the reply to a failed update");
      return;
    }
    require(reply.text ==
                std::string(comment ? kCommentUpdated : kUpdated) + call.memo,
            "the reply to an update");
    model_.Updated(call.memo, call.content);
  }

  void Check(const telegram::Update& update, bool on, bool saves_file,
             Handling::Records& records, const ApiTraffic& traffic,
             const std::vector<FakeNoteServer::Call>& calls) {
    const auto require = [&](bool ok, std::string_view what) {
      if (!ok) Violated(what, *update.message, on);
    };
    if (!update.message || !update.message->from) {
      if (!traffic.replies.empty() || !calls.empty() ||
          !traffic.downloads.empty() || !traffic.answered_paths.empty() ||
          !traffic.strays.empty()) {
        std::fprintf(stderr, "an update without a sender was handled\n");
        std::abort();
      }
      return;
    }
    require(traffic.strays.empty(), "a request outside the Bot API's methods");
    require(traffic.replies.size() == 1, "not exactly one reply");
    const SentMessage& reply = traffic.replies.front();
    require(reply.fields == std::vector<std::string>{"chat_id", "text"},
            "the reply's form fields");
    require(reply.chat_id == std::to_string(update.message->chat.id),
            "the reply went to another chat");
    const bool bound = model_.Bound(update.message->from->id) != nullptr;
    if (saves_file && bound) {
      CheckSaved(*update.message, reply, records, traffic, calls, require);
      return;
    }
    require(traffic.answered_paths.empty() && traffic.downloads.empty(),
            "a file fetched for a message whose file is not saved");
    const std::string violation =
        model_.Check(*update.message, {.markdown = on, .comments = on}, records,
                     calls, reply);
    if (!violation.empty()) Violated(violation, *update.message, on);
  }

  // Checks the saving of the file of `message`, from a bound sender, which
  // was answered `reply`: the outcome may be any of the four answers, but
  // each holds to what it claims.
  template <typename Require>
  void CheckSaved(const telegram::Message& message, const SentMessage& sent,
                  Handling::Records& records, const ApiTraffic& traffic,
                  const std::vector<FakeNoteServer::Call>& calls,
                  const Require& require) {
    const std::string& reply = sent.text;
    const int64_t user = message.from->id;
    const std::string& token = *model_.Bound(user);
    bool sure = false;
    const Handling::Record* replied = Handling::Replied(records, message, sure);
    const std::string thread = replied ? replied->thread : std::string();
    // Whether a comment was asked for and refused, and whether a memo was
    // then made in its place.
    bool comment_refused = false;
    bool after_refusal = false;
    for (const std::string& path : traffic.downloads) {
      require(traffic.answered_paths.contains(path),
              "a download of a path getFile did not give");
    }
    std::set<std::string> memos, resources, deleted_memos, deleted_resources;
    std::string content;  // of the memo created, if one was
    for (const FakeNoteServer::Call& call : calls) {
      require(call.method.starts_with(kNotes) &&
                  call.method != kGetAuthStatus && call.metadata.size() == 1 &&
                  Authorization(call) == "Bearer " + token,
              "a note-server call without the sender's token");
      if (call.method == kCreateMemoComment) {
        require(replied != nullptr && call.parent == thread && memos.empty() &&
                    !comment_refused,
                "a comment on a memo outside the reply's thread");
        comment_refused = call.memo.empty();
      }
      if (call.method == kCreateMemo) {
        require(!sure || comment_refused,
                "a file replying into a thread that made no comment");
        after_refusal = comment_refused;
      }
      if ((call.method == kCreateMemo || call.method == kCreateMemoComment) &&
          !call.memo.empty()) {
        memos.insert(call.memo);
        content = call.content;
      }
      if (call.method == kCreateResource) {
        v1::CreateResourceRequest request;
        require(request.ParseFromString(call.request),
                "an unreadable CreateResource");
        const v1::Resource& r = request.resource();
        require(SafeFilename(r.filename()), "an unsafe resource file name");
        require(traffic.answered_paths.contains(r.content()) &&
                    static_cast<size_t>(r.size()) == r.content().size(),
                "a resource that is not the file served");
        require(!r.memo().empty(), "a resource for no memo");
        if (!call.resource.empty()) resources.insert(call.resource);
      }
      if (call.method == kDeleteMemo) {
        v1::DeleteMemoRequest request;
        require(request.ParseFromString(call.request),
                "an unreadable DeleteMemo");
        deleted_memos.insert(request.name());
      }
      if (call.method == kDeleteResource) {
        v1::DeleteResourceRequest request;
        require(request.ParseFromString(call.request),
                "an unreadable DeleteResource");
        deleted_resources.insert(request.name());
      }
    }
    const auto named = [&](std::string_view prefix) {
      return reply.starts_with(prefix) ? reply.substr(prefix.size())
                                       : std::string();
    };
    const auto whole = [&](const std::string& memo) {
      return memos.size() == 1 && memos.contains(memo) &&
             resources.size() == 1 && deleted_memos.empty() &&
             deleted_resources.empty();
    };
    // The thread's memo is gone: its record is forgotten.
    if (after_refusal) {
      records.by_message[{message.chat.id, *message.reply_to}] = {};
    }
    if (const std::string memo = named("Memo created with "); !memo.empty()) {
      require(whole(memo) && !(comment_refused && !after_refusal),
              "a memo announced that was not made whole");
      model_.Remember(records, message, memo, content, Handling::Made::kFile,
                      true, memo, sent.message_id);
      return;
    }
    if (const std::string memo = named("Comment added to "); !memo.empty()) {
      require(whole(memo) && replied != nullptr && !comment_refused,
              "a comment announced that was not made whole");
      model_.Remember(records, message, memo, content, Handling::Made::kFile,
                      true, thread, sent.message_id);
      return;
    }
    if (const std::string memo = named("File added to "); !memo.empty()) {
      const auto owner = model_.owners().find(memo);
      require(owner != model_.owners().end() && owner->second == user &&
                  memos.empty() && resources.size() == 1 &&
                  deleted_memos.empty() && deleted_resources.empty(),
              "a file added to a memo that is not the sender's album");
      model_.Remember(records, message, "", "", Handling::Made::kFile, true,
                      model_.threads().at(memo), sent.message_id);
      return;
    }
    require(reply == kFailed || reply == kCommentFailed || reply == kTooBig,
            "the reply text");
    require(
        std::includes(deleted_memos.begin(), deleted_memos.end(), memos.begin(),
                      memos.end()) &&
            std::includes(deleted_resources.begin(), deleted_resources.end(),
                          resources.begin(), resources.end()),
        "a failure that leaves what it created");
  }

  model::BotApi bot_api_{kBotToken};
  std::unique_ptr<FakeNoteServer> notes_;
  std::unique_ptr<fakes::HttpServer> api_;
  std::vector<std::unique_ptr<Service>> services_;  // options off, on
  Handling::Records records_[2];                    // of each service
  std::unique_ptr<telegram::Bot> bot_;
  Handling model_;
  mutable std::mutex mu_;
  std::string faults_;  // the file IDs of the file being saved
};

}  // namespace
}  // namespace tarnwick

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  // Made once and kept for the process, as the bot's own state is.
  static World* world = new World();
  std::string body = R"({"ok":true,"result":[)";
  body.append(reinterpret_cast<const char*>(data), size);
  body += "]}";
  Result<nlohmann::json> result = telegram::DecodeEnvelope("getUpdates", body);
  if (!result) return 0;
  Result<std::vector<telegram::UpdateItem>> items =
      telegram::DecodeUpdates("getUpdates", std::move(*result));
  if (!items) return 0;
  for (const telegram::UpdateItem& item : *items) {
    if (item.update) world->Handle(*item.update);
  }
  return 0;
}
