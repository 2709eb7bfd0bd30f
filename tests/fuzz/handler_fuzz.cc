// Drives the whole handling of one update as the bot's worker does it: the
// input is the JSON text of one element of a getUpdates result; it is
// decoded as the poller decodes a batch, and every update that decodes goes
// to the service's handler, which calls a real note server (a fake on
// loopback gRPC that accepts a few tokens and creates memos) and replies
// through a real Bot API client to a loopback HTTP fake.
//
// Beyond not crashing, every input is held to the handling rule: an update
// whose message has a sender gets exactly one reply, in the message's chat,
// with the text that the rule gives for the sender's binding (kept here as
// a model); any other update gets no reply and makes no note-server call.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client.h"
#include "grpcconn/channel.h"
#include "tarnwick.h"
#include "telegram/bot.h"
#include "telegram/decode.h"
#include "tests/fakes/fake_note_server.h"
#include "tests/fakes/http_server.h"
#include "tests/fakes/multipart.h"

namespace tarnwick {
namespace {

using fakes::FakeNoteServer;
using fakes::HttpRequest;
using fakes::HttpResponse;

constexpr char kBotToken[] = "4242:fuzz-bot-token";
constexpr char kGetAuthStatus[] = "/velnor.api.v1.AuthService/GetAuthStatus";
constexpr char kCreateMemo[] = "/velnor.api.v1.MemoService/CreateMemo";

// The access tokens the note server accepts, with their users' nicknames.
const std::map<std::string, std::string>& Tokens() {
  static const auto* tokens = new std::map<std::string, std::string>{
      {"tok-a", "Alice"}, {"tok b", "Bob"}, {"tok-nameless", ""}};
  return *tokens;
}

// One sendMessage as the fake Bot API received it.
struct Reply {
  std::vector<std::string> fields;
  std::string chat_id;
  std::string text;
};

// A Bot API that answers getMe and records each sendMessage.
class FakeBotApi {
 public:
  HttpResponse Handle(const HttpRequest& request) {
    const std::string prefix = std::string("/bot") + kBotToken + "/";
    if (request.target == prefix + "getMe") {
      return {.body = R"({"ok":true,"result":{"id":4242,"is_bot":true,)"
                      R"("first_name":"Fuzz"}})"};
    }
    if (request.target != prefix + "sendMessage") {
      return {.status = 404,
              .body = R"({"ok":false,"error_code":404,)"
                      R"("description":"Not Found"})"};
    }
    Result<std::vector<fakes::FormPart>> parts = fakes::ParseMultipart(
        request.Header("content-type").value_or(""), request.body);
    Reply reply;
    if (parts) {
      for (const fakes::FormPart& part : *parts) {
        reply.fields.push_back(part.name);
        if (part.name == "chat_id") reply.chat_id = part.value;
        if (part.name == "text") reply.text = part.value;
      }
    } else {
      reply.fields.push_back("<malformed form>");
    }
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
    return {.body = R"({"ok":true,"result":{"message_id":1,"date":0,)"
                    R"("chat":{"id":1,"type":"private"}}})"};
  }

  std::vector<Reply> TakeReplies() {
    std::lock_guard lock(mu_);
    return std::exchange(replies_, {});
  }

 private:
  std::mutex mu_;
  std::vector<Reply> replies_;
};

[[noreturn]] void Violated(std::string_view what, const telegram::Update& u) {
  const telegram::Message& m = *u.message;
  std::fprintf(stderr,
               "handling rule violated: %.*s\n  from %lld in chat %lld, text "
               "of %zu bytes\n",
               static_cast<int>(what.size()), what.data(),
               static_cast<long long>(m.from ? m.from->id : 0),
               static_cast<long long>(m.chat.id), m.text.size());
  std::abort();
}

void Require(bool ok, std::string_view what, const telegram::Update& u) {
  if (!ok) Violated(what, u);
}

std::string Authorization(const FakeNoteServer::Call& call) {
  auto it = call.metadata.find("authorization");
  return it == call.metadata.end() ? "<none>" : it->second;
}

class World {
 public:
  // Starts the fakes, the bot and the service, and binds a few senders with
  // edge-case IDs so that every run, a lone input's included, sees both
  // bound and unbound senders.
  World() {
    Result<std::unique_ptr<FakeNoteServer>> notes =
        FakeNoteServer::Start(Tokens());
    Result<std::unique_ptr<fakes::HttpServer>> api = fakes::HttpServer::Start(
        [this](const HttpRequest& r) { return bot_api_.Handle(r); });
    if (!notes || !api) Die("cannot start the fakes");
    notes_ = std::move(*notes);
    api_ = std::move(*api);
    Result<std::shared_ptr<grpc::Channel>> channel =
        grpcconn::OpenChannel(notes_->address(), proxy::Environment{});
    if (!channel) Die(channel.error().text());
    service_ = std::make_unique<Service>(
        Config{.ServerAddr = notes_->address(), .BotToken = kBotToken},
        NewVelnorClient(*channel));
    Result<std::unique_ptr<telegram::Bot>> bot = telegram::Bot::New(
        kBotToken,
        [](std::stop_token, telegram::Bot&, const telegram::Update&) {},
        {.base_url = api_->url()});
    if (!bot) Die(bot.error().text());
    bot_ = std::move(*bot);
    bot_api_.TakeReplies();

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

  // Handles `update` and checks what it was answered and what it asked the
  // note server.
  void Handle(const telegram::Update& update) {
    service_->handler(std::stop_token(), *bot_, update);
    const std::vector<Reply> replies = bot_api_.TakeReplies();
    const std::vector<FakeNoteServer::Call> calls = notes_->TakeCalls();
    if (!update.message || !update.message->from) {
      if (!replies.empty() || !calls.empty()) {
        std::fprintf(stderr, "an update without a sender was handled\n");
        std::abort();
      }
      return;
    }
    Require(replies.size() == 1, "not exactly one reply", update);
    const Reply& reply = replies.front();
    Require(reply.fields == std::vector<std::string>{"chat_id", "text"},
            "the reply's form fields", update);
    Require(reply.chat_id == std::to_string(update.message->chat.id),
            "the reply went to another chat", update);
    Require(reply.text == Expected(*update.message, calls, update),
            "the reply text", update);
  }

 private:
  [[noreturn]] static void Die(std::string_view why) {
    std::fprintf(stderr, "handler_fuzz: %.*s\n", static_cast<int>(why.size()),
                 why.data());
    std::abort();
  }

  // The reply the rule gives for `message`, after checking the note-server
  // calls its handling made; updates the model of bindings.
  std::string Expected(const telegram::Message& message,
                       const std::vector<FakeNoteServer::Call>& calls,
                       const telegram::Update& update) {
    const std::string& text = message.text;
    const int64_t user = message.from->id;
    if (text.starts_with("/start ")) {
      const std::string token = text.substr(7);
      Require(calls.size() <= 1, "more than one GetAuthStatus", update);
      for (const FakeNoteServer::Call& call : calls) {
        Require(call.method == kGetAuthStatus && call.request.empty() &&
                    call.metadata.size() == 1 &&
                    Authorization(call) == "Bearer " + token,
                "the GetAuthStatus call", update);
      }
      const auto accepted = Tokens().find(token);
      if (accepted == Tokens().end()) return "Invalid access token";
      Require(calls.size() == 1, "no GetAuthStatus for a good token", update);
      bindings_[user] = token;
      return "Hello " + accepted->second + "!";
    }
    const auto bound = bindings_.find(user);
    if (bound == bindings_.end()) {
      Require(calls.empty(), "a call for an unbound sender", update);
      return "Please start the bot with /start <access_token>";
    }
    if (text.empty()) {
      Require(calls.empty(), "a call for an empty text", update);
      return "Please input memo content";
    }
    Require(calls.size() == 1 && calls[0].method == kCreateMemo &&
                calls[0].metadata.size() == 1 &&
                Authorization(calls[0]) == "Bearer " + bound->second &&
                calls[0].content == text && !calls[0].memo.empty(),
            "the CreateMemo call", update);
    return "Memo created with " + calls[0].memo;
  }

  FakeBotApi bot_api_;
  std::unique_ptr<FakeNoteServer> notes_;
  std::unique_ptr<fakes::HttpServer> api_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<telegram::Bot> bot_;
  std::map<int64_t, std::string> bindings_;  // what the bot should hold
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
