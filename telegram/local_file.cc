#include "telegram/local_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "error/system_message.h"
#include "text/quote.h"

namespace tarnwick::telegram {
namespace {

DownloadResult Refused(std::string text, bool too_big = false) {
  return std::unexpected(DownloadError{Error(std::move(text)), too_big});
}

// The path the kernel opened for `fd`, symbolic links and ".." resolved.
std::string OpenedPath(int fd) {
  char target[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof target) return {};
  return std::string(target, static_cast<size_t>(n));
}

// Closes the descriptor it holds when it goes.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

DownloadResult ReadLocalFile(std::string_view dir, std::string_view path,
                             size_t max_bytes) {
  const std::string file(path);
  std::string root(dir);
  if (!root.ends_with('/')) root += '/';
  const auto outside = [&](const std::string& resolved) {
    return Refused(fmt::format("file path is outside TELEGRAM_FILES_DIR: {}",
                               text::Quote(resolved)));
  };
  // Resolved before it is opened, so that nothing outside is ever opened
  // (a device, a FIFO), and checked again once open, so that a link swapped
  // in between cannot lead it out either.
  char resolved[PATH_MAX];
  if (realpath(file.c_str(), resolved) == nullptr) {
    const int err = errno;
    return Refused(
        fmt::format("open {}: {}", text::Quote(file), SystemMessage(err)));
  }
  if (!std::string_view(resolved).starts_with(root)) return outside(resolved);
  const Fd fd{open(resolved, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (fd.fd < 0) {
    const int err = errno;
    return Refused(
        fmt::format("open {}: {}", text::Quote(file), SystemMessage(err)));
  }
  if (const std::string opened = OpenedPath(fd.fd); !opened.starts_with(root)) {
    return outside(opened);
  }
  struct stat st;
  if (fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return Refused(fmt::format("{} is not a regular file", text::Quote(file)));
  }
  const auto size = static_cast<size_t>(st.st_size);
  if (size > max_bytes) {
    return Refused(fmt::format("file is {} bytes, over the limit of {} bytes",
                               size, max_bytes),
                   /*too_big=*/true);
  }
  std::string bytes(size, '\0');
  size_t done = 0;
  while (done < size) {
    const ssize_t n = read(fd.fd, bytes.data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return Refused(
          fmt::format("read {}: {}", text::Quote(file), SystemMessage(err)));
    }
    if (n == 0) break;  // Shorter than it was: what it holds now.
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace tarnwick::telegram
