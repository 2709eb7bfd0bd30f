// AddTextMetadata puts one text entry into the outgoing metadata of a call,
// after checking that gRPC can carry its value. gRPC C++ aborts the whole
// process on a text value holding any byte outside printable ASCII (a tab, a
// line break, DEL, any non-ASCII letter) instead of failing the call, so a
// value that comes from outside must pass through here.
//
// Pure function of its arguments; safe from any thread for distinct
// contexts.

#ifndef TARNWICK_APICLIENT_METADATA_H_
#define TARNWICK_APICLIENT_METADATA_H_

#include <grpcpp/client_context.h>

#include <string>
#include <string_view>

#include "error/error.h"

namespace tarnwick::apiclient {

// Whether `value` can be sent as a text metadata value: every byte printable
// ASCII (0x20 to 0x7E).
bool IsTextMetadataValue(std::string_view value);

// Adds `key`: `value` to `context`, or leaves the context as it was and
// fails with "metadata value of %s holds a byte that cannot be sent".
Result<void> AddTextMetadata(grpc::ClientContext& context,
                             const std::string& key, const std::string& value);

// Makes `context` carry the access token as the entry "authorization":
// "Bearer <token>", with no deadline; fails as AddTextMetadata does for a
// token that metadata cannot carry (anyone can type one after "/start ").
Result<void> Authorize(grpc::ClientContext& context, const std::string& token);

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_METADATA_H_
