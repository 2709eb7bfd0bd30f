/*
 * Lets a text value into a call's metadata only after each of its bytes has been checked, with the
 * access token taking the same path.
 */
#include "apiclient/metadata.h"

#include <algorithm>

namespace tarnwick::apiclient {

bool IsTextMetadataValue(std::string_view value) {
  // An empty value passes, as all_of holds for an empty range.
  return std::ranges::all_of(
      value, [](unsigned char c) { return c >= 0x20 && c <= 0x7e; });
}

Result<void> AddTextMetadata(grpc::ClientContext& context,
                             const std::string& key, const std::string& value) {
  if (!IsTextMetadataValue(value)) {
    return Fail("metadata value of " + key +
                " holds a byte that cannot be sent");
  }
  context.AddMetadata(key, value);
  return {};
}

Result<void> Authorize(grpc::ClientContext& context, const std::string& token) {
  // The prefix is printable itself, so a refusal comes from the token.
  return AddTextMetadata(context, "authorization", "Bearer " + token);
}

}  // namespace tarnwick::apiclient
