#include "state/file_checks.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "error/system_message.h"
#include "text/quote.h"

namespace tarnwick::state {

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(
      fmt::format("{} {}: {}", op, text::Quote(path), SystemMessage(err)));
}

namespace {

// Refuses a file that group or others may reach, as ssh does with a key.
Result<void> CheckPrivate(const std::string& file, const struct stat& st) {
  if ((st.st_mode & 077) == 0) return {};
  return Fail(fmt::format(
      "permissions {:04o} of {} are too open: it holds users' access tokens "
      "and must be private to its owner (chmod 600)",
      st.st_mode & 07777, text::Quote(file)));
}

// Refuses a file of another user: SQLite, run as root, would give the
// companions it creates to that user, tokens and all.
Result<void> CheckOwner(const std::string& file, const struct stat& st) {
  if (st.st_uid == geteuid()) return {};
  return Fail(fmt::format(
      "{} belongs to uid {}, not to the bot's user (uid {}): it holds users' "
      "access tokens (chown it)",
      text::Quote(file), st.st_uid, geteuid()));
}

// Refuses a directory in which someone other than the bot's user (or root)
// could remove, rename or plant files, as ssh does. The sticky bit, which
// stops others from renaming what they do not own, makes a directory above
// the file's safe (as /tmp), but not the file's own: there others could
// still plant a companion before SQLite creates it.
Result<void> CheckDirectory(const std::string& dir, const struct stat& st,
                            bool holds_file) {
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    return Fail(fmt::format(
        "directory {} belongs to uid {}, neither the bot's user (uid {}) nor "
        "root: its owner could replace the database in it",
        text::Quote(dir), st.st_uid, geteuid()));
  }
  const bool shared = (st.st_mode & 022) != 0;
  if (!shared || (!holds_file && (st.st_mode & S_ISVTX) != 0)) return {};
  return Fail(fmt::format(
      "permissions {:04o} of directory {} are too open: group or others "
      "could replace the database in it (chmod go-w)",
      st.st_mode & 07777, text::Quote(dir)));
}

// Checks the directory that holds the file and every directory above it.
Result<void> CheckDirectories(const std::string& dir) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      return Fail(fmt::format("directory {} does not exist", text::Quote(dir)));
    }
    return Fail(SystemError("stat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return Fail(fmt::format("{} is not a directory", text::Quote(dir)));
  }
  if (Result<void> ok = CheckDirectory(dir, st, true); !ok) return ok;
  std::error_code error;
  std::filesystem::path above = std::filesystem::canonical(dir, error);
  if (error) return Fail(SystemError("resolve", dir, error.value()));
  while (above != above.parent_path()) {
    above = above.parent_path();
    if (stat(above.c_str(), &st) != 0) {
      return Fail(SystemError("stat", above.string(), errno));
    }
    if (Result<void> ok = CheckDirectory(above.string(), st, false); !ok) {
      return ok;
    }
  }
  if (access(dir.c_str(), W_OK | X_OK) != 0) {
    return Fail(fmt::format("directory {} is not writable: {}",
                            text::Quote(dir), SystemMessage(errno)));
  }
  return {};
}

// Makes the new file's directory entry durable.
Result<void> SyncDirectory(const std::string& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", dir, errno));
  const bool synced = fsync(fd) == 0;
  const int err = errno;
  close(fd);
  if (!synced) return Fail(SystemError("sync", dir, err));
  return {};
}

}  // namespace

// Refuses a symbolic link or anything but a regular file, then a file that
// is not the bot's own and private.
Result<void> CheckFile(const std::string& file, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) {
    return Fail(
        fmt::format("{} is a symbolic link: give the path of the file itself",
                    text::Quote(file)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(fmt::format("{} is not a regular file", text::Quote(file)));
  }
  if (Result<void> ok = CheckOwner(file, st); !ok) return ok;
  return CheckPrivate(file, st);
}

// The directory is checked first: once nobody else may write in it, and
// nobody could have written in the directories above it, the file found
// at the path is the one SQLite opens. The checks of the file are made on
// its open descriptor, which is closed before SQLite takes its locks
// (closing any descriptor of a file drops this process's locks on it).
Result<FileId> PrepareFile(const std::string& path) {
  const std::filesystem::path parent =
      std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (Result<void> ok = CheckDirectories(dir); !ok) return Fail(ok.error());

  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    // Checked before opening too, so that the refusal says why even where
    // the open would fail for want of permission.
    if (Result<void> ok = CheckFile(path, st); !ok) return Fail(ok.error());
    const int fd =
        open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(SystemError("open", path, errno));
    const bool stated = fstat(fd, &st) == 0;
    const int err = errno;
    close(fd);
    if (!stated) return Fail(SystemError("stat", path, err));
    if (Result<void> ok = CheckFile(path, st); !ok) return Fail(ok.error());
    const FileId id = {st.st_dev, st.st_ino};
    for (const char* suffix : {"-wal", "-shm", "-journal", "-handled"}) {
      const std::string companion = path + suffix;
      if (lstat(companion.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;
        return Fail(SystemError("stat", companion, errno));
      }
      if (Result<void> ok = CheckFile(companion, st); !ok) {
        return Fail(ok.error());
      }
    }
    return id;
  }
  if (errno != ENOENT) return Fail(SystemError("stat", path, errno));

  const int fd = open(path.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("create", path, errno));
  // The umask may have taken bits from 0600 too; it never adds any.
  const bool made =
      fchmod(fd, 0600) == 0 && fsync(fd) == 0 && fstat(fd, &st) == 0;
  const int err = errno;
  close(fd);
  if (!made) return Fail(SystemError("create", path, err));
  if (Result<void> ok = SyncDirectory(dir); !ok) return Fail(ok.error());
  return FileId{st.st_dev, st.st_ino};
}

}  // namespace tarnwick::state
