#include "state/schema.h"

#include <fmt/core.h>
#include <sqlite3.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "text/quote.h"

namespace tarnwick::state {
namespace {

// The tables, exactly as sqlite_schema keeps the statements that create
// them; a file whose tables read otherwise was not written by this code.
constexpr char kCreateBindings[] =
    "CREATE TABLE bindings ("
    "  user_id INTEGER PRIMARY KEY,"  // Telegram user ID
    "  token BLOB NOT NULL,"          // note-server access token
    "  bound_at INTEGER NOT NULL"     // Unix time of the /start
    ") STRICT";
// Without a rowid the key is the table's only b-tree: one page written per
// record, no index beside it. Versions 2 and 3 kept memos alone.
constexpr char kCreateMemosOfMemosAlone[] =
    "CREATE TABLE memos ("
    "  chat_id INTEGER NOT NULL,"     // Telegram chat of the message
    "  message_id INTEGER NOT NULL,"  // the message's ID in its chat
    "  memo TEXT NOT NULL,"           // name of the memo it made
    "  user_id INTEGER NOT NULL,"     // Telegram user ID of its sender
    "  content BLOB NOT NULL,"        // digest of the memo's content
    "  seq INTEGER NOT NULL,"         // order of recording: lowest go first
    "  PRIMARY KEY (chat_id, message_id)"
    ") STRICT, WITHOUT ROWID";
constexpr char kCreateMemos[] =
    "CREATE TABLE memos ("
    "  chat_id INTEGER NOT NULL,"     // Telegram chat of the message
    "  message_id INTEGER NOT NULL,"  // the message's ID in its chat
    "  memo TEXT NOT NULL,"           // name of the memo or comment it made
    "  user_id INTEGER NOT NULL,"     // Telegram user ID of its sender
    "  content BLOB NOT NULL,"        // digest of the memo's content
    "  root TEXT NOT NULL,"           // memo its thread hangs on, or ''
    "  seq INTEGER NOT NULL,"         // order of recording: lowest go first
    "  PRIMARY KEY (chat_id, message_id)"
    ") STRICT, WITHOUT ROWID";
// The updates taken from Telegram, kept from before the getUpdates that
// lets go of them until they are handled and no redelivery can come.
constexpr char kCreateUpdates[] =
    "CREATE TABLE updates ("
    "  seq INTEGER PRIMARY KEY,"     // order of taking: lowest first
    "  update_id INTEGER NOT NULL,"  // Telegram's ID of the update
    "  body TEXT NOT NULL,"          // the update as Telegram sent it, JSON
    "  handled INTEGER NOT NULL"     // 1 once handled, else 0
    ") STRICT";

// A table of the schema: its name, the statement that creates it, and its
// shape in words for a refusal.
struct Table {
  const char* name;
  const char* sql;
  const char* shape;
};

constexpr Table kBindingsTable = {
    "bindings", kCreateBindings,
    "STRICT with user_id INTEGER PRIMARY KEY, token BLOB NOT NULL and "
    "bound_at INTEGER NOT NULL"};
constexpr Table kMemosAloneTable = {
    "memos", kCreateMemosOfMemosAlone,
    "STRICT and WITHOUT ROWID with chat_id INTEGER, message_id INTEGER, memo "
    "TEXT, user_id INTEGER, content BLOB and seq INTEGER, all NOT NULL, keyed "
    "by chat_id and message_id"};
constexpr Table kMemosTable = {
    "memos", kCreateMemos,
    "STRICT and WITHOUT ROWID with chat_id INTEGER, message_id INTEGER, memo "
    "TEXT, user_id INTEGER, content BLOB, root TEXT and seq INTEGER, all NOT "
    "NULL, keyed by chat_id and message_id"};
constexpr Table kUpdatesTable = {
    "updates", kCreateUpdates,
    "STRICT with seq INTEGER PRIMARY KEY, update_id INTEGER, body TEXT and "
    "handled INTEGER, all NOT NULL"};
// Version 1 held bindings only; version 2 added the memos that messages
// made, version 3 the updates taken, version 4 the threads of comments.
constexpr Table kVersion1[] = {kBindingsTable};
constexpr Table kVersion2[] = {kBindingsTable, kMemosAloneTable};
constexpr Table kVersion3[] = {kBindingsTable, kMemosAloneTable, kUpdatesTable};
constexpr Table kVersion4[] = {kBindingsTable, kMemosTable, kUpdatesTable};

std::span<const Table> TablesOf(int version) {
  if (version == 1) return kVersion1;
  if (version == 2) return kVersion2;
  if (version == 3) return kVersion3;
  return kVersion4;
}

// The statements that turn a file of version `version` - 1 into one of
// `version`. The memos table is made anew rather than altered, so that it
// reads exactly as a new file's; every record's thread is its own memo.
std::string UpgradeTo(int version) {
  if (version == 2) return std::string(kCreateMemosOfMemosAlone) + ";";
  if (version == 3) return std::string(kCreateUpdates) + ";";
  return fmt::format(
      "ALTER TABLE memos RENAME TO memos_of_memos_alone;{};"
      "INSERT INTO memos (chat_id, message_id, memo, user_id, content, root, "
      "seq) SELECT chat_id, message_id, memo, user_id, content, '', seq FROM "
      "memos_of_memos_alone;DROP TABLE memos_of_memos_alone;",
      kCreateMemos);
}

// The first problem that an integrity check reports, on one line: its
// report may span many lines under a "*** in database main ***" heading.
std::string FirstProblem(std::string_view report) {
  while (!report.empty()) {
    const size_t end = report.find('\n');
    const std::string_view line = report.substr(0, end);
    if (!line.empty() && !line.starts_with("***")) return std::string(line);
    if (end == std::string_view::npos) break;
    report.remove_prefix(end + 1);
  }
  return "integrity check failed";
}

// Checks that the schema holds the tables of schema `version` exactly as
// this code creates them and nothing else.
Result<void> CheckSchema(Connection& db, int version) {
  const std::span<const Table> tables = TablesOf(version);
  sqlite3_stmt* select = nullptr;
  int rc = sqlite3_prepare_v2(
      db.handle(), "SELECT type, name, sql FROM sqlite_schema ORDER BY rowid",
      -1, &select, nullptr);
  if (rc != SQLITE_OK) return Fail(db.Failure(rc));
  auto column = [select](int i) {
    const unsigned char* text = sqlite3_column_text(select, i);
    return text ? std::string(reinterpret_cast<const char*>(text))
                : std::string();
  };
  Result<void> result = {};
  std::vector<bool> seen(tables.size());
  while (result && (rc = sqlite3_step(select)) == SQLITE_ROW) {
    const std::string type = column(0);
    const std::string name = column(1);
    const auto table = std::ranges::find_if(tables, [&](const Table& t) {
      return type == "table" && name == t.name;
    });
    if (table == tables.end()) {
      result = Fail(fmt::format(
          "not a bindings database as tarnwick writes it: it holds {} {}, "
          "which tarnwick never creates",
          type, text::Quote(name)));
    } else if (column(2) != table->sql) {
      result = Fail(fmt::format(
          "table {} is not as tarnwick creates it: it must be {}, and nothing "
          "else",
          table->name, table->shape));
    } else {
      seen[table - tables.begin()] = true;
    }
  }
  if (result && rc != SQLITE_DONE) result = Fail(db.Failure(rc));
  sqlite3_finalize(select);
  for (size_t i = 0; result && i < tables.size(); ++i) {
    if (!seen[i])
      result = Fail(fmt::format("no such table: {}", tables[i].name));
  }
  return result;
}

}  // namespace

Result<void> UseSchema(Connection& db) {
  Result<std::string> version = db.QueryText("PRAGMA user_version");
  if (!version) return Fail(version.error());
  int found = std::stoi(*version);
  if (found > kSchemaVersion) {
    return Fail(fmt::format(
        "schema version {} is newer than this tarnwick knows ({}); run a "
        "newer tarnwick",
        found, kSchemaVersion));
  }
  if (found < 0) return Fail(fmt::format("unknown schema version {}", found));

  if (found == 0) {
    Result<std::string> tables =
        db.QueryText("SELECT count(*) FROM sqlite_schema");
    if (!tables) return Fail(tables.error());
    if (*tables != "0") {
      return Fail(
          "not a bindings database: it holds tables of another program and "
          "no schema version");
    }
    const std::string create = fmt::format(
        "BEGIN IMMEDIATE;{};{};{};PRAGMA user_version={};COMMIT;",
        kCreateBindings, kCreateMemos, kCreateUpdates, kSchemaVersion);
    if (Result<void> ok = db.Exec(create.c_str()); !ok) {
      (void)db.Exec("ROLLBACK");
      return ok;
    }
    found = kSchemaVersion;
  }
  // A file is upgraded only once it is known to be intact and as the bot
  // of its version wrote it.
  if (Result<void> ok = CheckSchema(db, found); !ok) return ok;
  Result<std::string> check = db.QueryText("PRAGMA quick_check");
  if (!check) return Fail(check.error());
  if (*check != "ok") {
    return Fail("database disk image is malformed: " + FirstProblem(*check));
  }
  if (found == kSchemaVersion) return {};

  // What each later version added, in the transaction that sets the
  // version, so that a file is either upgraded whole or left as it was.
  std::string upgrade = "BEGIN IMMEDIATE;";
  for (int v = found + 1; v <= kSchemaVersion; ++v) upgrade += UpgradeTo(v);
  upgrade += fmt::format("PRAGMA user_version={};COMMIT;", kSchemaVersion);
  if (Result<void> ok = db.Exec(upgrade.c_str()); !ok) {
    (void)db.Exec("ROLLBACK");
    return Fail(Error::Wrap(
        fmt::format("upgrading schema version {} to {}", found, kSchemaVersion),
        ok.error()));
  }
  return CheckSchema(db, kSchemaVersion);
}

}  // namespace tarnwick::state
