// HandledMark is how far the worker has come through the updates taken, in
// the order taken: the seq of the last one handled, kept in a small file
// beside the state file ("<file>-handled") that is mapped into memory, so
// that marking an update handled is one store into memory, with no system
// call, and still outlives the process however it ends (the kernel writes
// the page back); only a power cut may lose the last marks. The state file
// folds the mark into its updates table with every batch it keeps and at
// close. Where the file's one block cannot be allocated (a full disk), the
// mark lives in memory instead, which only the folds outlive.
//
// Thread-safe: Load and Store are atomic.

#ifndef TARNWICK_STATE_HANDLED_MARK_H_
#define TARNWICK_STATE_HANDLED_MARK_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "error/error.h"

namespace tarnwick::state {

class HandledMark {
 public:
  // Maps the mark at `path`, creating it (mode 0600, mark 0) if missing.
  // Fails on a file that is not the bot's own and private, or that holds
  // something other than a mark. A file whose block cannot be allocated or
  // mapped gives a mark in memory, with what kept it from the file in
  // `unkept` if given.
  static Result<std::unique_ptr<HandledMark>> Open(
      const std::string& path, std::optional<Error>* unkept = nullptr);

  ~HandledMark();
  HandledMark(const HandledMark&) = delete;
  HandledMark& operator=(const HandledMark&) = delete;

  // The seq of the last update handled, 0 if none.
  uint64_t Load() const;
  // Records that the updates up to `seq` are handled.
  void Store(uint64_t seq);

  // Unmaps the mark and removes its file, once the state file holds it.
  void Remove();

 private:
  struct Page;
  // Lets go of `page`: mapped, or in memory alone.
  static void Free(Page* page, bool mapped);
  HandledMark(Page* page, bool mapped, std::string path)
      : page_(page), mapped_(mapped), path_(std::move(path)) {}

  Page* page_;
  bool mapped_;  // false: page_ is in memory alone
  const std::string path_;
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_HANDLED_MARK_H_
