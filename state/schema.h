// The schema of the state file: the tables exactly as this code creates
// them, with the schema's version in PRAGMA user_version. Version 1 held
// the bindings, version 2 added the memos that messages made, version 3 the
// updates taken from Telegram, version 4 the memo that a comment's thread
// hangs on. A file of an earlier version is upgraded in
// place, in one transaction; a file whose tables read otherwise (another
// schema, an extra object) was not written by this code and is refused.
//
// Functions of one connection, called while its lock is held.

#ifndef TARNWICK_STATE_SCHEMA_H_
#define TARNWICK_STATE_SCHEMA_H_

#include "error/error.h"
#include "state/connection.h"

namespace tarnwick::state {

// The schema version this code writes and reads.
inline constexpr int kSchemaVersion = 4;

// Creates the schema in an empty file, or checks one of an earlier version
// and upgrades it, or checks one of the current version; checks the file
// whole (quick_check) before any upgrade. Fails on a newer version.
Result<void> UseSchema(Connection& db);

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_SCHEMA_H_
