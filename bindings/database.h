// Database is the SQLite file that keeps bindings across restarts: one table
// keyed by Telegram user ID holding the access token and the time of
// binding, and one of the memos that messages made, keyed by chat and
// message, with the schema's version in PRAGMA user_version. A file of the
// previous version, which held bindings only, is upgraded in place at Open
// when memo records are to be kept, and left as it is when they are not.
//
// The file holds users' access tokens, so it and its companions must belong
// to the bot's effective user and be private to it (mode 0600), and their
// directory must be writable by nobody else; a file the bot did not write
// (another schema, an extra object, a value of the wrong type) is refused.
// It runs in WAL mode. A binding's commit is synced before Save returns; a
// memo's record is not synced of its own (a power cut may lose the last few,
// never a binding, nor the file's consistency), and reaches stable storage
// with the next binding's commit or checkpoint. It holds an exclusive lock for
// its whole life, so a second process cannot open the same file. A file deleted
// or replaced while open is noticed at the next write, which then fails.
//
// Thread-safe: calls are serialized on one connection.

#ifndef TARNWICK_BINDINGS_DATABASE_H_
#define TARNWICK_BINDINGS_DATABASE_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace tarnwick::bindings {

// One stored binding, as ForEachBinding shows it.
struct BindingView {
  int64_t user_id;
  std::string_view token;  // exactly as it was bound, any bytes
  std::time_t bound_at;
};

// A Telegram message: the chat it was sent in and its ID in that chat.
struct MessageKey {
  int64_t chat_id;
  int64_t message_id;

  bool operator==(const MessageKey&) const = default;
};

// The memo that a message made.
struct MemoRecord {
  std::string memo;    // the memo's name, as the note server gave it
  int64_t user_id;     // Telegram user ID of the message's sender
  std::string digest;  // of the memo's content as last saved, any bytes

  bool operator==(const MemoRecord&) const = default;
};

// One stored memo record.
struct StoredMemo {
  MessageKey key;
  MemoRecord record;

  bool operator==(const StoredMemo&) const = default;
};

// Whether Open makes the file keep memo records.
enum class MemoTable {
  kKeep,   // a new file gets version 2; one of version 1 is upgraded
  kLeave,  // a new file gets version 1; one of version 1 stays so
};

class Database {
 public:
  // The schema version this code writes and reads.
  static constexpr int kSchemaVersion = 2;

  // Opens the database at `path`, creating it (mode 0600) if it does not
  // exist, and checks it whole. Fails if the directory is missing, not
  // writable, or writable by group or others (or so is a directory above it
  // without the sticky bit); if the file or a companion is a symbolic link,
  // belongs to another user or is open to group or others; if the file is
  // not an intact bindings database exactly as this code writes it (or as
  // the previous version wrote it, which is then upgraded in one
  // transaction), its schema is newer than kSchemaVersion, or another
  // process holds it. With MemoTable::kLeave no file is upgraded or given
  // the memos table, and one of version 2 is used as it is.
  static Result<std::unique_ptr<Database>> Open(
      const std::string& path, MemoTable memos = MemoTable::kKeep);

  // The schema version of the open file: 1 or kSchemaVersion.
  int version() const { return version_; }

  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The number of stored bindings.
  Result<size_t> CountBindings();

  // Calls `visit` with every stored binding, in user ID order, one at a
  // time: a token's bytes live only until `visit` returns, so no copy of
  // the table is made. Fails if the file cannot be read, once `visit` has
  // seen the bindings before the failure.
  Result<void> ForEachBinding(
      const std::function<void(const BindingView&)>& visit);

  // Adds or replaces the binding of `user_id`, bound now; on success the
  // change is on stable storage. Fails, writing nothing, if the file or its
  // write-ahead log was deleted or replaced since Open.
  Result<void> Save(int64_t user_id, std::string_view token);

  // Every stored memo record, oldest first, once all but the newest `keep`
  // are deleted. Fails on a value of a type this code never writes. This
  // and the other memo calls fail on a file of version 1.
  Result<std::vector<StoredMemo>> LoadMemos(size_t keep);

  // In one transaction, adds the record of `key` (or replaces it, keeping
  // its age) and deletes that of `forget`, if any. Not synced. Fails,
  // writing nothing, if the file or its log was deleted or replaced.
  Result<void> SaveMemo(const MessageKey& key, const MemoRecord& record,
                        const std::optional<MessageKey>& forget);

  // Replaces the digest of the record of `key`, if there is one. Not
  // synced. Fails, writing nothing, as SaveMemo does.
  Result<void> SaveMemoDigest(const MessageKey& key, std::string_view digest);

 private:
  // The identity of a file: the same device and inode is the same file.
  struct FileId {
    uint64_t device;
    uint64_t inode;
    bool operator==(const FileId&) const = default;
  };

  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  // Checks what the directory, the file and its companions allow, creating
  // an empty private file if there is none; the identity of the file.
  static Result<FileId> PrepareFile(const std::string& path);

  // Runs SQL that takes no parameters, discarding any rows.
  Result<void> Exec(const char* sql);
  // The single value of a query that takes no parameters, as text.
  Result<std::string> QueryText(const char* sql);
  // Creates the schema in an empty database, or checks and upgrades one of
  // the previous version (left as it is with MemoTable::kLeave), or checks
  // that of the current version; sets version_.
  Result<void> UseSchema(MemoTable memos);
  // Fails unless the file has the memos table.
  Result<void> CheckHasMemos() const;
  // Checks that the schema holds the tables of schema `version` exactly as
  // this code creates them and nothing else.
  Result<void> CheckSchema(int version);
  // Checks that the file SQLite has open is still the one at the path, and
  // the write-ahead log the one Open found; `kept` names what a failed
  // write keeps in memory only.
  Result<void> CheckInPlace(std::string_view kept);
  // Makes the following commits synced (`full`) or not, as they need.
  Result<void> Synchronous(bool full);
  // Runs a prepared statement that yields no rows, and resets it.
  Result<void> Step(sqlite3_stmt* statement);
  // Runs `write`, a prepared statement already bound, in a transaction
  // with `forget` run after it if it is given; nothing is written unless
  // both succeed.
  Result<void> WriteMemo(sqlite3_stmt* write, const MessageKey* forget);
  // The error for the last failure of the connection, `rc` its code.
  Error Failure(int rc) const;

  std::mutex mu_;
  sqlite3* const db_;
  const std::string path_;
  FileId wal_ = {};  // of path_ + "-wal", set by Open
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* insert_memo_ = nullptr;
  sqlite3_stmt* update_memo_ = nullptr;
  sqlite3_stmt* delete_memo_ = nullptr;
  int version_ = 0;        // set by Open
  int64_t last_seq_ = 0;   // of the newest memo record
  bool full_sync_ = true;  // what Synchronous last set
};

}  // namespace tarnwick::bindings

#endif  // TARNWICK_BINDINGS_DATABASE_H_
