#include "bench/bindings_file.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string_view>
#include <vector>

#include "state/state_file.h"

namespace tarnwick::bench {
namespace {

// The alphabet of base64url, in which access tokens are written.
constexpr char kBase64Url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kTokenBytes = 43;  // 32 random bytes in base64url

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

Error SqliteError(sqlite3* db, std::string_view what) {
  return Error(std::string(what) + ": " + sqlite3_errmsg(db));
}

Result<void> Exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return Fail(SqliteError(db, sql));
  return {};
}

// `count` distinct user IDs spread over the range of real ones, in a random
// order, as users come to bind.
std::vector<int64_t> UserIds(int64_t count, std::mt19937_64& rng) {
  constexpr int64_t kFirst = 100'000'000;
  constexpr int64_t kStep = 6'000;  // up to about 6e9 at a million
  std::vector<int64_t> ids(static_cast<size_t>(count));
  // Each i draws from its own slot of 6'000, so no two IDs can be equal: i = 2 gives 100'012'000
  // to 100'017'999.
  for (int64_t i = 0; i < count; ++i)
    ids[i] = kFirst + i * kStep + static_cast<int64_t>(rng() % kStep);
  std::shuffle(ids.begin(), ids.end(), rng);
  return ids;
}

std::string Token(std::mt19937_64& rng) {
  std::string token(kTokenBytes, ' ');
  for (char& c : token) c = kBase64Url[rng() % 64];
  return token;
}

// Inserts the bindings into the open, empty file in one transaction.
Result<void> Fill(sqlite3* db, int64_t count) {
  // Seeded with the count, and shared by the IDs and the tokens, so adding or moving a draw
  // changes the rows after it.
  std::mt19937_64 rng(static_cast<uint64_t>(count));
  if (Result<void> ok = Exec(db, "PRAGMA locking_mode=EXCLUSIVE"); !ok)
    return ok;
  if (Result<void> ok = Exec(db, "BEGIN IMMEDIATE"); !ok) return ok;
  sqlite3_stmt* raw = nullptr;
  const char* const insert =
      "INSERT INTO bindings (user_id, token, bound_at) VALUES (?, ?, ?)";
  if (sqlite3_prepare_v2(db, insert, -1, &raw, nullptr) != SQLITE_OK)
    return Fail(SqliteError(db, insert));
  // Owned from here on, so that each return finalizes the statement before the caller closes the
  // connection; sqlite3_close refuses while one is open.
  const std::unique_ptr<sqlite3_stmt, Finalize> statement(raw);
  for (const int64_t id : UserIds(count, rng)) {
    const std::string token = Token(rng);
    const int64_t bound_at =
        1'600'000'000 + static_cast<int64_t>(rng() % 100'000'000);
    sqlite3_bind_int64(raw, 1, id);
    sqlite3_bind_blob(raw, 2, token.data(), static_cast<int>(token.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(raw, 3, bound_at);
    if (sqlite3_step(raw) != SQLITE_DONE) return Fail(SqliteError(db, insert));
    // A stepped statement takes new bindings only after a reset.
    sqlite3_reset(raw);
  }
  if (Result<void> ok = Exec(db, "COMMIT"); !ok) return ok;
  // Must follow COMMIT: a checkpoint cannot run inside the connection's own write transaction.
  return Exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace

Result<std::unique_ptr<PrivateDir>> PrivateDir::Make() {
  std::string path = "/tmp/tarnwick-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so path then holds the real one.
  if (mkdtemp(path.data()) == nullptr)
    return Fail("cannot make a private directory under /tmp");
  return std::unique_ptr<PrivateDir>(new PrivateDir(std::move(path)));
}

PrivateDir::~PrivateDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

Result<void> WriteBindingsFile(const std::string& path, int64_t count) {
  // The bot's own code makes the empty file, its schema and its mode.
  if (auto made = state::StateFile::Open(path); !made) {
    return Fail(Error::Wrap("cannot create " + path, made.error()));
  }
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  const std::unique_ptr<sqlite3, CloseDb> db(raw);
  if (rc != SQLITE_OK) return Fail(SqliteError(raw, "cannot open " + path));
  if (Result<void> filled = Fill(raw, count); !filled)
    return Fail(Error::Wrap("cannot fill " + path, filled.error()));
  return {};
}

}  // namespace tarnwick::bench
