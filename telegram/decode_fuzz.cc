// Feeds arbitrary bytes to the envelope decoder as an answer to each method,
// and any result it yields to the result decoders: none may crash, throw or
// leak.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "telegram/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarnwick;
  using namespace tarnwick::telegram;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  Result<nlohmann::json> result = DecodeEnvelope("getUpdates", body);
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
