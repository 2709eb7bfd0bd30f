// The same-library floor: the least client that performs the bot's request
// sequence over the bot's own libraries, for the benchmark to measure the bot
// against. getMe once, then it long-polls getUpdates and,
// for each update in turn, makes one note-server call and one sendMessage,
// over the same libraries as the bot (libcurl with TLS through the CONNECT
// proxy of HTTPS_PROXY and the CA of SSL_CERT_FILE, gRPC C++ over plain
// HTTP/2) and one keep-alive connection to each peer. "/start <token>" binds
// a token with GetAuthStatus; any other text becomes a memo with CreateMemo.
// It has none of the bot's checks, logging or queue.
//
// Configured by SERVER_ADDR, BOT_TOKEN, HTTPS_PROXY and SSL_CERT_FILE; writes
// "floor started" to standard error once set up, and runs until killed.

#include <curl/curl.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/v1/auth_service.grpc.pb.h"
#include "api/v1/memo_service.grpc.pb.h"

namespace {

namespace v1 = velnor::api::v1;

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
  BotApi(const std::string& token)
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
    headers_ = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  }

  // POSTs `fields` as multipart/form-data to `method`; the decoded answer,
  // or a null value when the request failed.
  nlohmann::json Call(
      const std::string& method,
      const std::vector<std::pair<std::string, std::string>>& fields) {
    curl_mime* form = fields.empty() ? nullptr : curl_mime_init(easy_);
    for (const auto& [name, value] : fields) {
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, name.c_str());
      curl_mime_data(part, value.data(), value.size());
    }
    const std::string url = base_ + method;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    if (form == nullptr) {
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(easy_, CURLOPT_MIMEPOST, form);
    }
    body_.clear();
    const CURLcode code = curl_easy_perform(easy_);
    curl_mime_free(form);
    if (code != CURLE_OK) return nullptr;
    return nlohmann::json::parse(body_, nullptr, false);
  }

 private:
  const std::string base_;
  CURL* easy_;
  curl_slist* headers_;
  std::string body_;
};

}  // namespace

int main() {
  BotApi api(Env("BOT_TOKEN"));
  if (const nlohmann::json me = api.Call("getMe", {});
      !me.is_object() || !me.value("ok", false)) {
    std::fputs("floor: getMe failed\n", stderr);
    return 1;
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  const std::shared_ptr<grpc::Channel> channel = grpc::CreateCustomChannel(
      Env("SERVER_ADDR"), grpc::InsecureChannelCredentials(), args);
  const std::unique_ptr<v1::AuthService::Stub> auth =
      v1::AuthService::NewStub(channel);
  const std::unique_ptr<v1::MemoService::Stub> memos =
      v1::MemoService::NewStub(channel);
  std::unordered_map<int64_t, std::string> tokens;
  std::fputs("floor started\n", stderr);

  int64_t offset = 1;
  for (;;) {
    const nlohmann::json updates = api.Call(
        "getUpdates", {{"offset", std::to_string(offset)}, {"timeout", "59"}});
    if (!updates.is_object() || !updates.value("ok", false)) continue;
    for (const nlohmann::json& update : updates["result"]) {
      offset = update["update_id"].get<int64_t>() + 1;
      const nlohmann::json& message = update["message"];
      const int64_t from = message["from"]["id"].get<int64_t>();
      const std::string text = message["text"].get<std::string>();
      grpc::ClientContext context;
      std::string reply;
      if (text.starts_with("/start ")) {
        std::string token = text.substr(7);
        context.AddMetadata("authorization", "Bearer " + token);
        v1::User user;
        const grpc::Status status =
            auth->GetAuthStatus(&context, v1::GetAuthStatusRequest(), &user);
        if (status.ok()) tokens[from] = std::move(token);
        reply = status.ok() ? "Hello " + user.nickname() + "!"
                            : "Invalid access token";
      } else {
        context.AddMetadata("authorization", "Bearer " + tokens[from]);
        v1::CreateMemoRequest request;
        request.set_content(text);
        v1::Memo memo;
        const grpc::Status status = memos->CreateMemo(&context, request, &memo);
        reply = status.ok() ? "Memo created with " + memo.name()
                            : "Failed to create memo";
      }
      api.Call(
          "sendMessage",
          {{"chat_id", std::to_string(message["chat"]["id"].get<int64_t>())},
           {"text", reply}});
    }
  }
}
