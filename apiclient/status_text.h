// StatusText renders a gRPC status the way an error from a note-server call
// is shown: "rpc error: code = <Name> desc = <message>", with the code's name
// in upper camel case (Unauthenticated, DeadlineExceeded, ...), and tells
// the code again from such a text.
//
// Pure function; safe from any thread.

#ifndef TARNWICK_APICLIENT_STATUS_TEXT_H_
#define TARNWICK_APICLIENT_STATUS_TEXT_H_

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

namespace tarnwick::apiclient {

// The text of `status`; a code outside the seventeen known ones is named
// "Code(N)" with its number.
std::string StatusText(const grpc::Status& status);

// Whether `text` is the text of a status with `code`.
bool HasCode(std::string_view text, grpc::StatusCode code);

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_STATUS_TEXT_H_
