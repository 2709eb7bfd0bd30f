// Feeds arbitrary bytes to the envelope decoder as an answer to each method,
// and any result it yields to the result decoders: none may crash, throw or
// leak. The check of the envelope alone must agree with the decoder on every
// body, error text and all.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "telegram/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::telegram;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<nlohmann::json> result = DecodeEnvelope("getUpdates", body);
  const Result<void> checked = CheckEnvelope("getUpdates", body);
  if (checked.has_value() != result.has_value() ||
      (!result && checked.error().text() != result.error().text())) {
    std::abort();
  }
  if (!result) return 0;
  (void)DecodeUser("getMe", *result);
  (void)DecodeMessage("sendMessage", *result);
  (void)DecodeFile("getFile", *result);
  Result<std::vector<UpdateItem>> items =
      DecodeUpdates("getUpdates", std::move(*result));
  if (items) {
    for (const UpdateItem& item : *items) {
      if (item.update && item.update->message) {
        (void)item.update->message->text.size();
      }
    }
  }
  return 0;
}
