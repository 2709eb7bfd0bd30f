// ParseMultipart splits a multipart/form-data request body into its parts,
// so tests can check exactly what a client sent.
//
// A pure function; safe from any thread.

#ifndef TARNWICK_TESTS_FAKES_MULTIPART_H_
#define TARNWICK_TESTS_FAKES_MULTIPART_H_

#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

namespace tarnwick::fakes {

struct FormPart {
  std::string name;                  // The name of its Content-Disposition.
  std::string value;                 // The content, unchanged.
  std::vector<std::string> headers;  // Its header lines, in order.
};

// The parts of `body`, in order, with the boundary of `content_type` (the
// request's Content-Type). Fails on another type or a malformed body.
Result<std::vector<FormPart>> ParseMultipart(std::string_view content_type,
                                             std::string_view body);

}  // namespace tarnwick::fakes

#endif  // TARNWICK_TESTS_FAKES_MULTIPART_H_
