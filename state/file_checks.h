// The checks that the state file's directory, the file and its companions
// pass before SQLite opens them. The file holds users' access tokens, so it
// and its companions must belong to the bot's effective user and be private
// to it (mode 0600), and their directory must be writable by nobody else.
//
// Functions of the file system only; safe from any thread.

#ifndef TARNWICK_STATE_FILE_CHECKS_H_
#define TARNWICK_STATE_FILE_CHECKS_H_

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "error/error.h"

namespace tarnwick::state {

// The identity of a file: the same device and inode is the same file.
struct FileId {
  uint64_t device;
  uint64_t inode;
  bool operator==(const FileId&) const = default;
};

// The error "<op> \"<path>\": <errno's message>".
Error SystemError(std::string_view op, const std::string& path, int err);

// Refuses `file`, whose lstat is `st`, unless it is a regular file of the
// bot's user that group and others cannot reach.
Result<void> CheckFile(const std::string& file, const struct stat& st);

// Checks what the directory of `path` (and every one above it), the file
// and its companions allow, creating an empty private file if there is
// none; the identity of the file.
Result<FileId> PrepareFile(const std::string& path);

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_FILE_CHECKS_H_
