#include "tarnwick.h"

#include <grpcpp/client_context.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "apiclient/metadata.h"
#include "apiclient/status_text.h"
#include "bindings/bindings.h"
#include "grpcconn/channel.h"
#include "logging/logger.h"
#include "notify/notify.h"
#include "proxy/proxy.h"
#include "text/quote.h"

namespace tarnwick {
namespace {

// Telegram user ID of the sender to the note-server access token bound by
// "/start". Entries are added or replaced, never removed; in memory, and
// written through to the BINDINGS_DB file when one is configured.
bindings::Bindings userAccessTokenCache;

constexpr std::string_view kStartPrefix = "/start ";

// Makes `context` carry the access token as its only metadata, with no
// deadline. Fails, leaving the context unused, for a token that call
// metadata cannot carry (anyone can type one after "/start ").
Result<void> authorize(grpc::ClientContext& context, const std::string& token) {
  return apiclient::AddTextMetadata(context, "authorization",
                                    "Bearer " + token);
}

// The reply is the last step of handling; a reply that fails is dropped.
void reply(telegram::Bot& bot, const telegram::Message& message,
           std::string_view text) {
  (void)bot.SendMessage(message.chat.id, text);
}

}  // namespace

Result<Service> NewService() {
  Result<Config> config = getConfigFromEnv();
  if (!config) {
    return Fail(Error::Wrap("failed to get config from env", config.error()));
  }
  // gRPC reads its logging and proxy variables from the environment by
  // itself; both are settled here, with .env loaded and no thread started.
  grpcconn::QuietGrpcLogging();
  const proxy::Environment proxies = proxy::Environment::SettleProcess();
  Result<std::shared_ptr<grpc::Channel>> channel =
      grpcconn::OpenChannel(config->ServerAddr, proxies);
  if (!channel) {
    logging::StandardError().Error("failed to connect to server",
                                   {{"err", channel.error().text()}});
    return Fail(Error::Wrap("failed to connect to server", channel.error()));
  }
  if (!config->BindingsDB.empty()) {
    if (Result<void> opened = userAccessTokenCache.Open(config->BindingsDB);
        !opened) {
      return Fail(Error::Wrap(
          "failed to open bindings database " + text::Quote(config->BindingsDB),
          opened.error()));
    }
  }
  return Service(std::move(*config), NewVelnorClient(*channel));
}

void Service::Start(std::stop_token stop, std::stop_token halt) {
  Result<std::unique_ptr<telegram::Bot>> bot = telegram::Bot::New(
      config.BotToken,
      [this](std::stop_token stop, telegram::Bot& bot,
             const telegram::Update& update) { handler(stop, bot, update); });
  if (!bot) {
    logging::StandardError().Error("failed to create bot",
                                   {{"err", bot.error().text()}});
    return;
  }
  logging::StandardError().Info("tarnwick started");
  notify::Notify("READY=1");
  const std::stop_callback stopping(stop, [] { notify::Notify("STOPPING=1"); });
  const telegram::RunEnd end = (*bot)->Run(stop, halt);
  if (end.unhandled > 0) {
    logging::StandardError().Error("stopped with updates unhandled",
                                   {{"count", std::to_string(end.unhandled)},
                                    {"lost", std::to_string(end.lost)}});
  }
}

void Service::handler(std::stop_token stop, telegram::Bot& bot,
                      const telegram::Update& update) {
  // An album goes on only while its items come one after the other.
  if (saver) saver->Observe(update);
  // Edited messages, channel posts, membership changes and callback queries
  // carry no message; a message without a sender has nobody to bind. Neither
  // is answered.
  if (!update.message || !update.message->from) return;
  const telegram::Message& message = *update.message;
  const std::string& text = message.text;

  if (text.starts_with(kStartPrefix)) {
    startHandler(stop, bot, update);
    return;
  }
  const int64_t user_id = message.from->id;
  if (!userAccessTokenCache.Load(user_id)) {
    reply(bot, message, "Please start the bot with /start <access_token>");
    return;
  }
  if (text.empty() && saver && attachments::CarriesFile(message)) {
    saver->Save(bot, message, userAccessTokenCache.Load(user_id).value_or(""));
    return;
  }
  if (text.empty()) {
    reply(bot, message, "Please input memo content");
    return;
  }
  const std::optional<std::string> token = userAccessTokenCache.Load(user_id);
  grpc::ClientContext context;
  if (Result<void> authorized = authorize(context, token.value_or(""));
      !authorized) {
    logging::StandardError().Error("failed to create memo",
                                   {{"err", authorized.error().text()}});
    reply(bot, message, "Failed to create memo");
    return;
  }
  velnor::api::v1::CreateMemoRequest request;
  request.set_content(text);
  auto memo = client.MemoService.CreateMemo(context, request);
  if (!memo) {
    logging::StandardError().Error(
        "failed to create memo",
        {{"err", apiclient::StatusText(memo.error())}});
    reply(bot, message, "Failed to create memo");
    return;
  }
  reply(bot, message, "Memo created with " + memo->name());
}

void Service::startHandler(std::stop_token, telegram::Bot& bot,
                           const telegram::Update& update) {
  const telegram::Message& message = *update.message;
  const int64_t user_id = message.from->id;
  std::string token = message.text.substr(kStartPrefix.size());
  // A token that cannot even be sent is as invalid as one the server refuses.
  grpc::ClientContext context;
  if (!authorize(context, token)) {
    reply(bot, message, "Invalid access token");
    return;
  }
  auto user = client.AuthService.GetAuthStatus(
      context, velnor::api::v1::GetAuthStatusRequest());
  if (!user) {
    reply(bot, message, "Invalid access token");
    return;
  }
  // Saved before the greeting, so a greeting means the binding survives a
  // restart; a binding that cannot be saved still serves until then.
  if (Result<void> saved =
          userAccessTokenCache.Store(user_id, std::move(token));
      !saved) {
    logging::StandardError().Error("failed to save binding",
                                   {{"err", saved.error().text()}});
  }
  reply(bot, message, "Hello " + user->nickname() + "!");
}

}  // namespace tarnwick
