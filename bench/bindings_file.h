// The bindings file of a bot that many users have bound, for the benchmark:
// created empty by the bot's own database code, then filled in one
// transaction with rows as the bot writes them (distinct Telegram user IDs
// in no order, 43-byte access tokens, Unix times of binding) and
// checkpointed, so that it is as a running bot leaves it. And the private
// directory such files must live in.
//
// Thread-compatible: one call per file at a time.

#ifndef TARNWICK_BENCH_BINDINGS_FILE_H_
#define TARNWICK_BENCH_BINDINGS_FILE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "error/error.h"

namespace tarnwick::bench {

// A directory of mode 0700 under /tmp, removed with what it holds when this
// goes.
class PrivateDir {
 public:
  // Makes a fresh directory.
  static Result<std::unique_ptr<PrivateDir>> Make();
  ~PrivateDir();
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  // Its absolute path.
  const std::string& path() const { return path_; }

 private:
  explicit PrivateDir(std::string path) : path_(std::move(path)) {}
  const std::string path_;
};

// Creates the bindings file `path` (which must not exist) holding `count`
// bindings, the same ones for the same `count`.
Result<void> WriteBindingsFile(const std::string& path, int64_t count);

}  // namespace tarnwick::bench

#endif  // TARNWICK_BENCH_BINDINGS_FILE_H_
