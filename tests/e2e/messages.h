// The JSON of the messages that the end-to-end tests have Telegram send:
// texts with their entities, messages that carry a file, and the photos
// they carry, each as the Bot API writes them.

#ifndef TARNWICK_TESTS_E2E_MESSAGES_H_
#define TARNWICK_TESTS_E2E_MESSAGES_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::e2e::messages {

using json = nlohmann::json;

// The fields of a text message `id` from `from` in their own chat, with
// `entities` if there are any.
inline json Text(int64_t from, int64_t id, std::string_view text,
                 json entities = json::array()) {
  json message = {
      {"message_id", id},
      {"date", 0},
      {"from", {{"id", from}, {"is_bot", false}, {"first_name", "U"}}},
      {"chat", {{"id", from}, {"type", "private"}}},
      {"text", std::string(text)}};
  if (!entities.empty()) message["entities"] = std::move(entities);
  return message;
}

// A message `id` from `from` with `fields` (a photo, a caption...) in place
// of a text.
inline json Media(int64_t from, int64_t id, json fields) {
  json message = Text(from, id, "");
  message.erase("text");
  message.update(fields);
  return message;
}

// A photo in two sizes, as Telegram sends one: a thumbnail, then the photo
// `id` itself of `size` bytes.
inline json Photo(const std::string& id, int64_t size = 40) {
  return json::array({{{"file_id", id + "-small"},
                       {"file_unique_id", "U" + id + "s"},
                       {"file_size", 10},
                       {"width", 90},
                       {"height", 60}},
                      {{"file_id", id},
                       {"file_unique_id", "U" + id},
                       {"file_size", size},
                       {"width", 1280},
                       {"height", 853}}});
}

// A formatting entity of `type` over `length` UTF-16 units from `offset`.
inline json Entity(std::string type, int offset, int length) {
  return {{"type", std::move(type)}, {"offset", offset}, {"length", length}};
}

}  // namespace tarnwick::e2e::messages

#endif  // TARNWICK_TESTS_E2E_MESSAGES_H_
