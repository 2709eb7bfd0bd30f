#include "state/handled_mark.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "state/file_checks.h"
#include "text/quote.h"

namespace tarnwick::state {

// What the file holds: a tag that names it, then the mark. A file of zeros
// is one that was being made when the process ended: a mark of 0.
struct HandledMark::Page {
  char tag[8];
  std::atomic<uint64_t> seq;
};

namespace {

constexpr char kTag[8] = {'t', 'w', 'h', 'a', 'n', 'd', 'l', '1'};

}  // namespace

Result<std::unique_ptr<HandledMark>> HandledMark::Open(
    const std::string& path) {
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  struct stat st;
  Result<void> checked;
  if (fstat(fd, &st) != 0) {
    checked = Fail(SystemError("stat", path, errno));
  } else {
    checked = CheckFile(path, st);
  }
  if (checked && st.st_size != 0 &&
      st.st_size != static_cast<off_t>(sizeof(Page))) {
    checked = Fail(
        fmt::format("{} holds no mark of handled updates", text::Quote(path)));
  }
  // A new file: the umask may have taken bits from 0600 too.
  if (checked && st.st_size == 0 &&
      (fchmod(fd, 0600) != 0 || ftruncate(fd, sizeof(Page)) != 0)) {
    checked = Fail(SystemError("create", path, errno));
  }
  void* mapped = MAP_FAILED;
  if (checked) {
    mapped =
        mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) checked = Fail(SystemError("map", path, errno));
  }
  close(fd);
  if (!checked) return Fail(checked.error());
  auto* page = static_cast<Page*>(mapped);
  static constexpr char kZero[sizeof kTag] = {};
  if (std::memcmp(page->tag, kZero, sizeof kTag) == 0) {
    page->seq.store(0);
    std::memcpy(page->tag, kTag, sizeof kTag);
  } else if (std::memcmp(page->tag, kTag, sizeof kTag) != 0) {
    munmap(mapped, sizeof(Page));
    return Fail(
        fmt::format("{} holds no mark of handled updates", text::Quote(path)));
  }
  return std::unique_ptr<HandledMark>(new HandledMark(page, path));
}

HandledMark::~HandledMark() {
  if (page_ != nullptr) munmap(page_, sizeof(Page));
}

uint64_t HandledMark::Load() const {
  return page_ != nullptr ? page_->seq.load() : 0;
}

void HandledMark::Store(uint64_t seq) {
  if (page_ != nullptr) page_->seq.store(seq);
}

void HandledMark::Remove() {
  if (page_ == nullptr) return;
  munmap(page_, sizeof(Page));
  page_ = nullptr;
  unlink(path_.c_str());
}

}  // namespace tarnwick::state
