// Feeds arbitrary bytes to the envelope decoder as an answer to each method,
// and any result it yields to the result decoders: none may crash, throw or
// leak. The check of the envelope alone must agree with the decoder on every
// body, error text and all, and on the sent message's ID; the poller's
// one-pass reading of getUpdates must agree with the document decoders on
// every item and error, and each body it keeps must read back the same.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telegram/decode.h"
#include "telegram/update_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::telegram;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<nlohmann::json> result = DecodeEnvelope("getUpdates", body);
  const Result<int64_t> checked = CheckEnvelope("getUpdates", body);
  if (checked.has_value() != result.has_value() ||
      (!result && checked.error().text() != result.error().text())) {
    std::abort();
  }
  if (!result) {
    const UpdatesAnswer answer = DecodeUpdatesAnswer("getUpdates", body, true);
    if (answer.answered || answer.items ||
        answer.items.error().text() != result.error().text()) {
      std::abort();
    }
    return 0;
  }
  int64_t message_id = 0;
  if (result->is_object()) {
    const auto id = result->find("message_id");
    if (id != result->end() && id->is_number_integer() &&
        (!id->is_number_unsigned() ||
         id->get<uint64_t>() <= uint64_t{INT64_MAX})) {
      message_id = id->get<int64_t>();
    }
  }
  if (*checked != message_id) std::abort();
  (void)DecodeUser("getMe", *result);
  (void)DecodeMessage("sendMessage", *result);
  (void)DecodeFile("getFile", *result);
  Result<std::vector<UpdateItem>> items =
      DecodeUpdates("getUpdates", std::move(*result), /*keep_bodies=*/true);
  // The poller's one-pass reading gives the same items, and each kept body,
  // read back, the same update.
  const UpdatesAnswer answer = DecodeUpdatesAnswer("getUpdates", body, true);
  if (!answer.answered || testing::ItemsText(answer.items, false) !=
                              testing::ItemsText(items, false)) {
    std::abort();
  }
  if (answer.items) {
    for (const UpdateItem& item : *answer.items) {
      if (!item.update) continue;
      Result<Update> kept = DecodeKeptUpdate(item.update_id, item.body);
      if (!kept ||
          testing::UpdateText(*kept) != testing::UpdateText(*item.update)) {
        std::abort();
      }
    }
  }
  return 0;
}
