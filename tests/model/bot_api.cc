/*
 * Answers HTTP requests in the manner of the Telegram Bot API and keeps a log for a test to
 * inspect. Handle tells requests apart by target: downloads first, then getMe, then the calls
 * whose multipart form it parses, with getFile passed on to GetFile. The log is written under a
 * mutex, and TakeTraffic moves it out and leaves an empty one.
 */
#include "tests/model/bot_api.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace tarnwick::model {
namespace {

// `s` with each %XX decoded.
std::string PercentDecoded(std::string_view s) {
  // A % without two hex digits after it stays as it is. Decoding is a single pass: "%2541" gives
  // "%41", not "A".
  std::string out;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
        hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

fakes::HttpResponse BotApi::Handle(const fakes::HttpRequest& request) {
  const std::string prefix = "/bot" + token_ + "/";
  const std::string file_prefix = "/file/bot" + token_ + "/";
  // Downloads are matched in decoded form; the method targets below are compared as sent.
  const std::string target = PercentDecoded(request.target);
  if (target.starts_with(file_prefix)) {
    const std::string path = target.substr(file_prefix.size());
    std::lock_guard lock(mu_);
    traffic_.downloads.push_back(path);
    return {.content_type = "application/octet-stream", .body = path};
  }
  if (request.target == prefix + "getMe") {
    return {.body = R"({"ok":true,"result":{"id":4242,"is_bot":true,)"
                    R"("first_name":"Fuzz"}})"};
  }
  Result<std::vector<fakes::FormPart>> parts = fakes::ParseMultipart(
      request.Header("content-type").value_or(""), request.body);
  if (request.target == prefix + "getFile") return GetFile(parts);
  if (request.target != prefix + "sendMessage") {
    std::lock_guard lock(mu_);
    traffic_.strays.push_back(request.target);
    return {.status = 404,
            .body = R"({"ok":false,"error_code":404,)"
                    R"("description":"Not Found"})"};
  }
  // A repeated field is listed in `fields` each time, while chat_id and text keep the last value.
  // A form that fails to parse is still answered with ok, and a marker in `fields` shows it.
  SentMessage reply;
  if (parts) {
    for (const fakes::FormPart& part : *parts) {
      reply.fields.push_back(part.name);
      if (part.name == "chat_id") reply.chat_id = part.value;
      if (part.name == "text") reply.text = part.value;
    }
  } else {
    reply.fields.push_back("<malformed form>");
  }
  // Numbering and logging share one lock, so replies stand in message_id order, from 1099511627777
  // up.
  std::lock_guard lock(mu_);
  // Far above the IDs that a test gives its own messages.
  reply.message_id = (int64_t{1} << 40) + ++sent_;
  std::string body =
      nlohmann::json{{"ok", true},
                     {"result",
                      {{"message_id", reply.message_id},
                       {"date", 0},
                       {"chat", {{"id", 1}, {"type", "private"}}}}}}
          .dump();
  traffic_.replies.push_back(std::move(reply));
  return {.body = std::move(body)};
}

ApiTraffic BotApi::TakeTraffic() {
  std::lock_guard lock(mu_);
  // sent_ is not reset, so message IDs go on rising across calls.
  return std::exchange(traffic_, {});
}

fakes::HttpResponse BotApi::GetFile(
    const Result<std::vector<fakes::FormPart>>& parts) {
  const auto refused = [](std::string_view description) {
    return fakes::HttpResponse{
        .status = 400,
        .body = nlohmann::json{{"ok", false},
                               {"error_code", 400},
                               {"description", description}}
                    .dump()};
  };
  std::optional<std::string> file_id;
  if (parts) {
    for (const fakes::FormPart& part : *parts) {
      if (part.name == "file_id") file_id = part.value;
    }
  }
  // A malformed form or a missing file_id is refused like an unknown file. This test comes first,
  // so an ID holding both "gone" and "toobig" ends here.
  if (!file_id || file_id->find("gone") != std::string::npos) {
    return refused("Bad Request: invalid file_id");
  }
  if (file_id->find("toobig") != std::string::npos) {
    return refused("Bad Request: file is too big");
  }
  // The size is 26214400 for "huge", otherwise the ID's length in bytes: "abc" gives 3.
  nlohmann::json file = {
      {"file_id", *file_id},
      {"file_unique_id", "u"},
      {"file_size", file_id->find("huge") != std::string::npos
                        ? int64_t{25} * 1024 * 1024
                        : static_cast<int64_t>(file_id->size())}};
  if (file_id->find("nopath") == std::string::npos) {
    file["file_path"] = *file_id;
  }
  // An ID that is no valid UTF-8 goes out repaired, as the bot reads it.
  std::string body = nlohmann::json{{"ok", true}, {"result", file}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The path is read back from the dumped body, so the log holds the repaired text that the client
  // gets, not the raw ID.
  if (file.contains("file_path")) {
    std::lock_guard lock(mu_);
    traffic_.answered_paths.insert(
        nlohmann::json::parse(body)["result"]["file_path"].get<std::string>());
  }
  return {.body = std::move(body)};
}

}  // namespace tarnwick::model
