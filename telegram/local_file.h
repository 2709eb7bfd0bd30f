// A file that a Bot API server of one's own (in its local mode) names by an
// absolute path on its disk, read from the directory where that disk is
// mounted for the bot instead of being downloaded.
//
// Thread-safe: each call works on state of its own.

#ifndef TARNWICK_TELEGRAM_LOCAL_FILE_H_
#define TARNWICK_TELEGRAM_LOCAL_FILE_H_

#include <string>
#include <string_view>

#include "telegram/download_error.h"

namespace tarnwick::telegram {

// The bytes of the regular file at `path`, which must lie under `dir` (a
// canonical path: absolute, without symbolic links) once its "..", "." and
// symbolic links are resolved, and hold at most `max_bytes`. Fails with
// "file path is outside TELEGRAM_FILES_DIR: %q" for one that does not (the
// path resolved), "open %q: <reason>", "%q is not a regular file", "file is
// N bytes, over the limit of M bytes" (too_big) or "read %q: <reason>".
// The file is read once, into the result.
DownloadResult ReadLocalFile(std::string_view dir, std::string_view path,
                             size_t max_bytes);

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_LOCAL_FILE_H_
