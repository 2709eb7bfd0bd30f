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

void HandledMark::Free(Page* page, bool mapped) {
  if (page == nullptr) return;
  if (mapped) {
    munmap(page, sizeof *page);
  } else {
    delete page;
  }
}

Result<std::unique_ptr<HandledMark>> HandledMark::Open(
    const std::string& path, std::optional<Error>* unkept) {
  const auto damaged = [&path] {
    return Fail(fmt::format(
        "{} holds no mark of handled updates: remove it to go on (what was "
        "handled since the last batch of updates taken is handled again)",
        text::Quote(path)));
  };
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
    close(fd);
    return damaged();
  }
  // A new file: the umask may have taken bits from 0600 too.
  if (checked && st.st_size == 0 && fchmod(fd, 0600) != 0) {
    checked = Fail(SystemError("create", path, errno));
  }
  if (!checked) {
    close(fd);
    return Fail(checked.error());
  }
  // What the file holds now, read before anything may change it.
  struct {
    char tag[sizeof kTag];
    uint64_t seq;
  } held{};
  static_assert(sizeof held == sizeof(Page));
  if (st.st_size != 0 &&
      pread(fd, &held, sizeof held, 0) != static_cast<ssize_t>(sizeof held)) {
    checked = Fail(SystemError("read", path, errno));
  }
  // The block is allocated before it is mapped: a store into a page that
  // the file system has no room for would end the process with SIGBUS.
  void* mapped = MAP_FAILED;
  if (checked) {
    if (const int rc = posix_fallocate(fd, 0, sizeof(Page)); rc != 0) {
      checked = Fail(SystemError("allocate", path, rc));
    }
  }
  if (checked) {
    mapped =
        mmap(nullptr, sizeof(Page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) checked = Fail(SystemError("map", path, errno));
  }
  close(fd);
  Page* page = nullptr;
  if (checked) {
    page = static_cast<Page*>(mapped);
  } else {
    if (unkept != nullptr) *unkept = checked.error();
    page = new Page{};
    std::memcpy(page->tag, held.tag, sizeof kTag);
    page->seq.store(held.seq);
  }
  static constexpr char kZero[sizeof kTag] = {};
  if (std::memcmp(page->tag, kZero, sizeof kTag) == 0) {
    page->seq.store(0);
    std::memcpy(page->tag, kTag, sizeof kTag);
  } else if (std::memcmp(page->tag, kTag, sizeof kTag) != 0) {
    Free(page, mapped != MAP_FAILED);
    return damaged();
  }
  return std::unique_ptr<HandledMark>(
      new HandledMark(page, mapped != MAP_FAILED, path));
}

HandledMark::~HandledMark() { Free(page_, mapped_); }

uint64_t HandledMark::Load() const {
  return page_ != nullptr ? page_->seq.load() : 0;
}

void HandledMark::Store(uint64_t seq) {
  if (page_ != nullptr) page_->seq.store(seq);
}

void HandledMark::Remove() {
  if (page_ == nullptr) return;
  Free(page_, mapped_);
  page_ = nullptr;
  unlink(path_.c_str());
}

}  // namespace tarnwick::state
