// Helpers for the bindings tests: every stored binding as a list, a private
// temporary directory, raw SQLite access that bypasses StateFile, a file size
// limit that makes writes fail as on a full disk, and readable failure
// output for memo records.
//
// Not thread-safe: FileSizeLimit changes process-wide state.

#ifndef TARNWICK_STATE_TEST_FILES_H_
#define TARNWICK_STATE_TEST_FILES_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "state/state_file.h"

namespace tarnwick::state {

// One stored binding, copied.
struct Binding {
  int64_t user_id;
  std::string token;
  std::time_t bound_at;

  bool operator==(const Binding&) const = default;
};

// Every binding `db` holds, in the order ForEachBinding gives them.
inline Result<std::vector<Binding>> LoadAll(StateFile& db) {
  std::vector<Binding> all;
  Result<void> read =
      db.bindings().ForEachBinding([&all](const BindingView& b) {
        all.push_back({b.user_id, std::string(b.token), b.bound_at});
      });
  if (!read) return Fail(read.error());
  return all;
}

// The state file at `path`, opened; null, with a test failure, if it fails.
inline std::unique_ptr<StateFile> MustOpen(const std::string& path) {
  Result<std::unique_ptr<StateFile>> file = StateFile::Open(path);
  EXPECT_TRUE(file) << file.error().text();
  return file ? std::move(*file) : nullptr;
}

// How GoogleTest shows a record, found by argument-dependent lookup.
inline void PrintTo(const MemoRecord& r, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(r.memo) << " by " << r.user_id << ": "
      << ::testing::PrintToString(r.digest) << "}";
}
inline void PrintTo(const StoredMemo& m, std::ostream* os) {
  *os << m.key.chat_id << "/" << m.key.message_id << " ";
  PrintTo(m.record, os);
}

}  // namespace tarnwick::state

namespace tarnwick::state::testing {

// A fresh directory, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tarnwick-bindings-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs `sql` on the database file at `path` with a connection of its own;
// the result of the last statement's first column of its first row, as
// text, or "error: <message>".
inline std::string RawSql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string result;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    result = std::string("error: ") + sqlite3_errmsg(db);
  } else {
    auto keep_first = [](void* out, int, char** values, char**) {
      auto* s = static_cast<std::string*>(out);
      *s = values[0] ? values[0] : "NULL";
      return 0;
    };
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), keep_first, &result, &message) !=
        SQLITE_OK) {
      result = std::string("error: ") + (message ? message : "");
    }
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return result;
}

// While alive, no file of the process may grow beyond `bytes`; a write
// beyond it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_;
  sighandler_t old_handler_;
};

}  // namespace tarnwick::state::testing

#endif  // TARNWICK_STATE_TEST_FILES_H_
