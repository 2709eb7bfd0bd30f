#include "config.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "dotenv/dotenv.h"
#include "env/bind.h"
#include "fatal/panic.h"
#include "telegram/api_url.h"
#include "text/quote.h"

namespace tarnwick {
namespace {

// The switch `value` of the variable `name`; unset and empty are off.
Result<bool> ParseSwitch(const char* name, const std::string& value) {
  if (value.empty() || value == "false" || value == "0") return false;
  if (value == "true" || value == "1") return true;
  return Fail(
      fmt::format("environment variable {} must be true, false, 1 or 0, not {}",
                  text::Quote(name), text::Quote(value)));
}

// A missing .env is a first run's usual mistake: say where it was looked
// for and what to put there.
Error WithWhereToPutIt(Error missing) {
  std::error_code error;
  if (std::filesystem::exists(std::filesystem::symlink_status(".env", error))) {
    return missing;
  }
  std::string dir = std::filesystem::current_path(error).string();
  std::string text = fmt::format(
      "{} (looked in {}: copy .env.example to .env there and set SERVER_ADDR "
      "and BOT_TOKEN)",
      missing.text(), error ? "the working directory" : text::Quote(dir));
  return Error(std::move(text), std::move(missing));
}

}  // namespace

Result<Config> getConfigFromEnv() {
  if (Result<void> loaded = dotenv::Load(".env"); !loaded) {
    Panic(WithWhereToPutIt(loaded.error()));
  }
  Config config;
  std::string api_url, attachments, markdown, edits, outbox;
  Result<void> bound = env::Bind({
      {"SERVER_ADDR", /*required=*/true, &config.ServerAddr},
      {"BOT_TOKEN", /*required=*/true, &config.BotToken},
      {"BINDINGS_DB", /*required=*/false, &config.BindingsDB},
      {"TELEGRAM_API_URL", /*required=*/false, &api_url},
      {"ATTACHMENTS", /*required=*/false, &attachments},
      {"MARKDOWN", /*required=*/false, &markdown},
      {"EDITS", /*required=*/false, &edits},
      {"OUTBOX", /*required=*/false, &outbox},
  });
  if (!bound) return Fail(Error::Wrap("invalid configuration", bound.error()));
  const struct {
    const char* name;
    const std::string& value;
    bool& on;
  } switches[] = {
      {"ATTACHMENTS", attachments, config.Attachments},
      {"MARKDOWN", markdown, config.Markdown},
      {"EDITS", edits, config.Edits},
      {"OUTBOX", outbox, config.Outbox},
  };
  for (const auto& s : switches) {
    Result<bool> on = ParseSwitch(s.name, s.value);
    if (!on) return Fail(Error::Wrap("invalid configuration", on.error()));
    s.on = *on;
  }
  config.TelegramApiUrl = telegram::kTelegramApiUrl;
  if (!api_url.empty()) {
    Result<std::string> base = telegram::CheckApiUrl(api_url);
    if (!base) return Fail(Error::Wrap("invalid configuration", base.error()));
    config.TelegramApiUrl = *std::move(base);
  }
  // What waits is kept in that file, whatever ends the process.
  if (config.Outbox && config.BindingsDB.empty()) {
    return Fail(
        "invalid configuration: OUTBOX needs BINDINGS_DB, the file where "
        "updates wait");
  }
  return config;
}

}  // namespace tarnwick
