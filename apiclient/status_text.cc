/*
 * Renders a gRPC status as text and recognises a code at the start of such a text. Both directions
 * take the name from CodeName, and the wording around it must stay the same in both.
 */
#include "apiclient/status_text.h"

#include <array>
#include <string_view>

namespace tarnwick::apiclient {

namespace {

// Names of the status codes, indexed by their numbers.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",
    "Canceled",
    "Unknown",
    "InvalidArgument",
    "DeadlineExceeded",
    "NotFound",
    "AlreadyExists",
    "PermissionDenied",
    "ResourceExhausted",
    "FailedPrecondition",
    "Aborted",
    "OutOfRange",
    "Unimplemented",
    "Internal",
    "Unavailable",
    "DataLoss",
    "Unauthenticated",
};

std::string CodeName(grpc::StatusCode code) {
  const int number = static_cast<int>(code);
  // Numbers outside the table, such as 17, fall through to "Code(17)".
  if (number >= 0 && static_cast<size_t>(number) < kCodeNames.size()) {
    return std::string(kCodeNames[number]);
  }
  return "Code(" + std::to_string(number) + ")";
}

}  // namespace

std::string StatusText(const grpc::Status& status) {
  return "rpc error: code = " + CodeName(status.error_code()) +
         " desc = " + status.error_message();
}

bool HasCode(std::string_view text, grpc::StatusCode code) {
  // Including " desc = " makes the whole name match, not just its beginning; text with anything in
  // front does not match.
  const std::string prefix = "rpc error: code = " + CodeName(code) + " desc = ";
  return text.starts_with(prefix);
}

}  // namespace tarnwick::apiclient
