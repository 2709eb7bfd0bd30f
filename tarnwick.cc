#include "tarnwick.h"

#include <optional>
#include <string>
#include <utility>

#include "grpcconn/channel.h"
#include "logging/logger.h"
#include "notify/notify.h"
#include "proxy/proxy.h"
#include "proxy/url.h"
#include "sleep/sleep.h"
#include "text/quote.h"
#include "text/utf8.h"

namespace tarnwick {
namespace {

// How many updates may wait in the state file beyond the queue while the
// note server cannot be reached: some days of a busy bot, some 50 MB.
constexpr size_t kOutboxBound = 100000;
// How long a bot that could not be created for a passing reason waits before
// it ends, so that a runtime restarting it at once (podman's and compose's
// restart policies have no delay) tries Telegram a few times a minute, not
// several times a second.
constexpr std::chrono::seconds kPassingFailurePause{10};

}  // namespace

Service::Service(Config config, VelnorClient client)
    : config(std::move(config)),
      client(std::move(client)),
      parts(std::make_unique<Parts>()) {
  if (this->config.Edits || this->config.Comments) {
    parts->memo_records.emplace();
    parts->record_failures.emplace("failed to save memo record",
                                   "memo records saved again");
    parts->records.emplace(*parts->memo_records, *parts->record_failures);
  }
  if (this->config.Attachments) {
    parts->saver.emplace(this->client.MemoService, this->client.ResourceService,
                         attachments::Saver::Options{
                             .markdown = this->config.Markdown,
                             .max_mb = this->config.AttachmentsMaxMb,
                             .files_dir = this->config.TelegramFilesDir});
  }
  Dispatch();
}

void Service::Dispatch() {
  parts->dispatcher.emplace(handlers::Dispatcher::Options{
      .auth = client.AuthService,
      .memos = client.MemoService,
      .bindings = &parts->userAccessTokenCache,
      .records = parts->records ? &*parts->records : nullptr,
      .saver = parts->saver ? &*parts->saver : nullptr,
      .outage = parts->outage ? &*parts->outage : nullptr,
      .edits = config.Edits,
      .comments = config.Comments,
      .markdown = config.Markdown});
}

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
    Result<std::unique_ptr<state::StateFile>> file =
        state::StateFile::Open(path);
    Result<void> opened = file ? Result<void>() : Fail(file.error());
    if (opened) {
      service.state_file = std::move(*file);
      opened = service.parts->userAccessTokenCache.Attach(service.state_file);
    }
    if (opened && service.parts->memo_records) {
      opened = service.parts->memo_records->Open(service.state_file);
    }
    if (!opened) {
      return Fail(
          Error::Wrap("failed to open bindings database " + text::Quote(path),
                      opened.error()));
    }
    // A full disk: each batch kept folds the mark into the file instead.
    if (const std::optional<Error>& unkept =
            service.state_file->mark_unkept()) {
      logging::StandardError().Error(
          "failed to create the mark of handled updates",
          {{"err", unkept->text()}});
    }
  }
  return service;
}

Result<void> Service::Start(std::stop_token stop, std::stop_token halt) {
  telegram::Options options;
  options.base_url = config.TelegramApiUrl;
  if (state_file) options.store = &state_file->updates();
  if (config.Outbox) {
    parts->outage.emplace(
        stop,
        handlers::Outage::Options{
            .probe = [this](const std::string& token, std::stop_token stop) {
              return handlers::ServerAnswers(client.AuthService, channel.get(),
                                             token, std::move(stop));
            }});
    options.spill_limit = kOutboxBound;
    options.kept = [this](const telegram::Update& update) {
      parts->outage->Taken(update);
    };
    Dispatch();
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
    sleep::SleepUnlessStopped(kPassingFailurePause, stop);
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
  if (!state_file) return;
  if (Result<void> closed = state_file->Close(); !closed) {
    logging::StandardError().Error("failed to close bindings database",
                                   {{"err", closed.error().text()}});
  }
}

void Service::handler(std::stop_token stop, telegram::Bot& bot,
                      const telegram::Update& update) {
  parts->dispatcher->Handle(std::move(stop), bot, update);
}

}  // namespace tarnwick
