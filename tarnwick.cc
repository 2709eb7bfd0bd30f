#include "tarnwick.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "grpcconn/channel.h"
#include "handlers/content.h"
#include "handlers/edit.h"
#include "handlers/reply.h"
#include "handlers/start.h"
#include "handlers/text.h"
#include "logging/logger.h"
#include "notify/notify.h"
#include "proxy/proxy.h"
#include "proxy/url.h"
#include "state/bindings.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace tarnwick {
namespace {

// How many updates may wait in the state file beyond the queue while the
// note server cannot be reached: some days of a busy bot, some 50 MB.
constexpr size_t kOutboxBound = 100000;

// Telegram user ID of the sender to the note-server access token bound by
// "/start". Entries are added or replaced, never removed; in memory, and
// written through to the BINDINGS_DB file when one is configured.
state::Bindings userAccessTokenCache;

}  // namespace

Result<Service> NewService() {
  Result<Config> config = getConfigFromEnv();
  if (!config) {
    return Fail(Error::Wrap("failed to get config from env", config.error()));
  }
  // From here on no log line and no fatal stop shows the token.
  logging::StandardError().AddSecret(config->BotToken, "<token>");
  // gRPC reads its logging and proxy variables from the environment by
  // itself; both are settled here, with .env loaded and no thread started.
  grpcconn::QuietGrpcLogging();
  const proxy::Environment proxies = proxy::Environment::SettleProcess();
  Result<proxy::ProxyUrl> proxy_url = proxy::CheckProxyUrl(proxies.https_proxy);
  // Nor the proxy's user-info, whatever quotes the proxy's URL.
  if (Result<proxy::ProxyUrl> parsed =
          proxy::ParseProxyUrl(proxies.https_proxy)) {
    for (const proxy::Secret& secret : proxy::UserInfoSecrets(*parsed)) {
      logging::StandardError().AddSecret(secret.value, secret.marker);
    }
  }
  Result<std::shared_ptr<grpc::Channel>> channel =
      grpcconn::OpenChannel(config->ServerAddr, proxies);
  if (!channel) {
    logging::StandardError().Error("failed to connect to server",
                                   {{"err", channel.error().text()}});
    return Fail(Error::Wrap("failed to connect to server", channel.error()));
  }
  // A proxy that the Telegram connection cannot use is a configuration
  // mistake: stopping here ends the restarts that a failed bot would cause.
  if (!proxies.https_proxy.empty() && !proxy_url) {
    return Fail(
        Error::Wrap("unusable proxy in HTTPS_PROXY", proxy_url.error()));
  }
  Service service(std::move(*config), NewVelnorClient(*channel));
  service.channel = std::move(*channel);
  const std::string& path = service.config.BindingsDB;
  if (!path.empty()) {
    Result<void> opened = userAccessTokenCache.Open(path);
    if (opened && service.records) {
      opened = service.records->Open(userAccessTokenCache.file());
    }
    if (!opened) {
      return Fail(
          Error::Wrap("failed to open bindings database " + text::Quote(path),
                      opened.error()));
    }
    // A full disk: each batch kept folds the mark into the file instead.
    if (const std::optional<Error>& unkept =
            userAccessTokenCache.file()->mark_unkept()) {
      logging::StandardError().Error(
          "failed to create the mark of handled updates",
          {{"err", unkept->text()}});
    }
  }
  return service;
}

Result<void> Service::Start(std::stop_token stop, std::stop_token halt) {
  telegram::Options options;
  if (const std::shared_ptr<state::StateFile> file =
          userAccessTokenCache.file())
    options.store = &file->updates();
  if (config.Outbox) {
    outage = std::make_unique<handlers::Outage>(
        stop,
        handlers::Outage::Options{
            .probe = [this](const std::string& token, std::stop_token stop) {
              return handlers::ServerAnswers(client.AuthService, channel.get(),
                                             token, std::move(stop));
            }});
    options.spill_limit = kOutboxBound;
    options.kept = [this](const telegram::Update& update) {
      outage->Taken(update);
    };
  }
  Result<std::unique_ptr<telegram::Bot>> bot = telegram::Bot::New(
      config.BotToken,
      [this](std::stop_token stop, telegram::Bot& bot,
             const telegram::Update& update) { handler(stop, bot, update); },
      std::move(options), stop);
  // A stop during start-up ends the process as the signal would.
  if (stop.stop_requested()) return {};
  if (!bot) {
    logging::StandardError().Error("failed to create bot",
                                   {{"err", bot.error().text()}});
    // A token that can never work would only be tried again and again by
    // a service manager that restarts a bot that ended well.
    if (text::IsBlank(config.BotToken)) {
      return Fail(
          "BOT_TOKEN is empty: set it to the token Telegram gave the bot");
    }
    if (telegram::Bot::RefusesToken(bot.error())) {
      return Fail(
          "Telegram refused BOT_TOKEN as unauthorized: set it to the bot's "
          "current token");
    }
    return {};
  }
  logging::StandardError().Info("tarnwick started");
  notify::Notify("READY=1");
  const std::stop_callback stopping(stop, [] { notify::Notify("STOPPING=1"); });
  const telegram::RunEnd end = (*bot)->Run(stop, halt);
  if (end.unhandled > 0) {
    logging::StandardError().Error("stopped with updates unhandled",
                                   {{"count", std::to_string(end.unhandled)},
                                    {"kept", std::to_string(end.kept)},
                                    {"lost", std::to_string(end.lost)}});
  }
  return {};
}

void Service::Close() {
  const std::shared_ptr<state::StateFile> file = userAccessTokenCache.file();
  if (!file) return;
  if (Result<void> closed = file->Close(); !closed) {
    logging::StandardError().Error("failed to close bindings database",
                                   {{"err", closed.error().text()}});
  }
}

void Service::handler(std::stop_token stop, telegram::Bot& bot,
                      const telegram::Update& update) {
  // An album goes on only while its items come one after the other.
  if (saver) saver->Observe(update);
  // With OUTBOX, the calls for an update that the state file keeps wait for
  // an unreachable server; one in memory alone is never held.
  std::optional<handlers::Hold> hold;
  const telegram::Message* held = update.message ? &*update.message
                                  : update.edited_message
                                      ? &*update.edited_message
                                      : nullptr;
  if (outage && held && bot.InHandKept()) {
    hold.emplace(*outage, bot, held->chat.id, stop);
  }
  handlers::Hold* const holding = hold ? &*hold : nullptr;
  // A hold that the stop of the run ended leaves the update to the next.
  struct LeaveIfLeft {
    const std::optional<handlers::Hold>& hold;
    telegram::Bot& bot;
    ~LeaveIfLeft() {
      if (hold && hold->left()) bot.Leave();
    }
  } leave_if_left{hold, bot};
  if (update.edited_message && records) {
    handlers::HandleEdit(client.MemoService, userAccessTokenCache, *records,
                         *record_failures, config.Markdown, stop, bot,
                         *update.edited_message, holding);
  }
  // Edited messages (with EDITS off), channel posts, membership changes and
  // callback queries carry no message; a message without a sender has
  // nobody to bind. Neither is answered.
  if (!update.message || !update.message->from) return;
  const telegram::Message& message = *update.message;

  if (message.text.starts_with(handlers::kStartPrefix)) {
    startHandler(stop, bot, update, holding);
    return;
  }
  const int64_t user_id = message.from->id;
  if (!userAccessTokenCache.Load(user_id)) {
    handlers::Reply(bot, message,
                    "Please start the bot with /start <access_token>");
    return;
  }
  if (message.text.empty() && saver && attachments::CarriesFile(message)) {
    saver->Save(
        bot, message, userAccessTokenCache.Load(user_id).value_or(""), stop,
        [&](const attachments::SavedMemo& saved) {
          if (records) {
            handlers::RecordMemo(*records, *record_failures, message,
                                 saved.name, saved.content);
          }
        },
        holding);
    return;
  }
  if (message.text.empty()) {
    handlers::Reply(bot, message, "Please input memo content");
    return;
  }
  const std::string content = handlers::TextContent(message, config.Markdown);
  handlers::HandleText(
      client.MemoService, userAccessTokenCache.Load(user_id).value_or(""), stop,
      bot, message, content,
      [&](const std::string& memo) {
        if (records) {
          handlers::RecordMemo(*records, *record_failures, message, memo,
                               content);
        }
      },
      holding);
}

void Service::startHandler(std::stop_token stop, telegram::Bot& bot,
                           const telegram::Update& update,
                           handlers::Hold* hold) {
  handlers::HandleStart(client.AuthService, userAccessTokenCache, stop, bot,
                        *update.message, hold);
}

}  // namespace tarnwick
