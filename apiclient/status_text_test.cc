/*
 * Checks the rendered text of a status in two ways: a table pins the name for every code number,
 * and separate cases pin how the message is passed through.
 */
#include "apiclient/status_text.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tarnwick::apiclient {
namespace {

TEST(StatusText, NamesEveryCodeInUpperCamelCase) {
  // The last two rows lie just past either end of the name table. Codes are plain ints because the
  // enum has no name for 17.
  const std::vector<std::pair<int, const char*>> names = {
      {0, "OK"},
      {1, "Canceled"},
      {2, "Unknown"},
      {3, "InvalidArgument"},
      {4, "DeadlineExceeded"},
      {5, "NotFound"},
      {6, "AlreadyExists"},
      {7, "PermissionDenied"},
      {8, "ResourceExhausted"},
      {9, "FailedPrecondition"},
      {10, "Aborted"},
      {11, "OutOfRange"},
      {12, "Unimplemented"},
      {13, "Internal"},
      {14, "Unavailable"},
      {15, "DataLoss"},
      {16, "Unauthenticated"},
      {17, "Code(17)"},
      {-1, "Code(-1)"},
  };
  for (const auto& [code, name] : names) {
    grpc::Status status(static_cast<grpc::StatusCode>(code), "the desc");
    EXPECT_EQ(StatusText(status),
              std::string("rpc error: code = ") + name + " desc = the desc");
  }
}

TEST(StatusText, KeepsTheMessageAsItIs) {
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::UNAVAILABLE, "")),
            "rpc error: code = Unavailable desc = ");
  // Quotes and the newline come out unescaped, so the text can span lines.
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::INTERNAL, "a: \"b\"\n")),
            "rpc error: code = Internal desc = a: \"b\"\n");
}

}  // namespace
}  // namespace tarnwick::apiclient
