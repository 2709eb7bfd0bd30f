#include "config.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "dotenv/dotenv.h"
#include "env/bind.h"
#include "error/system_message.h"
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

// ATTACHMENTS_MAX_MB: a whole number of MiB, up to what a Bot API server of
// one's own lets a bot download.
Result<int> ParseMegabytes(const std::string& value) {
  int mb = 0;
  bool digits = !value.empty() && value.size() <= 4;
  for (char c : value) {
    digits = digits && c >= '0' && c <= '9';
    if (digits) mb = mb * 10 + (c - '0');
  }
  if (!digits || mb < 1 || mb > 2000) {
    return Fail(fmt::format(
        "environment variable \"ATTACHMENTS_MAX_MB\" must be a whole number "
        "of megabytes from 1 to 2000, not {}",
        text::Quote(value)));
  }
  return mb;
}

// TELEGRAM_FILES_DIR as an absolute path without links, which the paths of
// files are compared with once resolved the same way.
Result<std::string> CanonicalDirectory(const std::string& value) {
  std::error_code error;
  const std::filesystem::path dir = std::filesystem::canonical(value, error);
  if (error || !std::filesystem::is_directory(dir, error)) {
    return Fail(fmt::format(
        "TELEGRAM_FILES_DIR {} is not a directory the bot can reach{}",
        text::Quote(value), error ? ": " + SystemMessage(error.value()) : ""));
  }
  return dir.string();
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
  std::string api_url, files_dir, max_mb, attachments, markdown, edits,
      comments, outbox;
  Result<void> bound = env::Bind({
      {"SERVER_ADDR", /*required=*/true, &config.ServerAddr},
      {"BOT_TOKEN", /*required=*/true, &config.BotToken},
      {"BINDINGS_DB", /*required=*/false, &config.BindingsDB},
      {"TELEGRAM_API_URL", /*required=*/false, &api_url},
      {"TELEGRAM_FILES_DIR", /*required=*/false, &files_dir},
      {"ATTACHMENTS_MAX_MB", /*required=*/false, &max_mb},
      {"ATTACHMENTS", /*required=*/false, &attachments},
      {"MARKDOWN", /*required=*/false, &markdown},
      {"EDITS", /*required=*/false, &edits},
      {"COMMENTS", /*required=*/false, &comments},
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
      {"COMMENTS", comments, config.Comments},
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
  if (!max_mb.empty()) {
    Result<int> mb = ParseMegabytes(max_mb);
    if (!mb) return Fail(Error::Wrap("invalid configuration", mb.error()));
    config.AttachmentsMaxMb = *mb;
  }
  if (!files_dir.empty()) {
    if (!config.Attachments) {
      return Fail(
          "invalid configuration: TELEGRAM_FILES_DIR needs ATTACHMENTS, which "
          "saves the files read from it");
    }
    Result<std::string> dir = CanonicalDirectory(files_dir);
    if (!dir) return Fail(Error::Wrap("invalid configuration", dir.error()));
    config.TelegramFilesDir = *std::move(dir);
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
