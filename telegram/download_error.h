// DownloadError is why a file download failed: the error, and whether it
// failed because the file is larger than the download may hold, which the
// user is told apart from other failures.
//
// A plain value.

#ifndef TARNWICK_TELEGRAM_DOWNLOAD_ERROR_H_
#define TARNWICK_TELEGRAM_DOWNLOAD_ERROR_H_

#include <expected>
#include <string>

#include "error/error.h"

namespace tarnwick::telegram {

struct DownloadError {
  Error error;
  bool too_big = false;  // The body would have exceeded the limit.
};

// A downloaded file's bytes, or why there are none.
using DownloadResult = std::expected<std::string, DownloadError>;

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_DOWNLOAD_ERROR_H_
