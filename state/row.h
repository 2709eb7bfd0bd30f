// Reading and binding the values of prepared statements, as every kind of
// state in the state file does: the bytes of a column as a view, a pointer
// that SQLite never reads as NULL, and the check that a loaded row holds the
// storage types this code writes.
//
// Pure functions of their statement; callers hold the connection's lock.

#ifndef TARNWICK_STATE_ROW_H_
#define TARNWICK_STATE_ROW_H_

#include <optional>
#include <span>
#include <string_view>

#include "error/error.h"

struct sqlite3_stmt;

namespace tarnwick::state {

// A column that a load reads, and the one storage type this code writes.
struct Column {
  const char* name;
  int type;
};

// The error for the first value of the current row of `select` whose type
// is not its column's, or nothing; `row` names the row for the error. The
// types are checked before any value is read: reading a column converts
// it, and a converted value is not what was written.
std::optional<Error> WrongType(sqlite3_stmt* select,
                               std::span<const Column> columns,
                               std::string_view row);

// The bytes of a blob or text column, empty ones included.
std::string_view ViewOf(sqlite3_stmt* select, int i);

// A pointer to the bytes of `value` that is never null: an empty view may
// have no data pointer, and a null blob or text is NULL.
inline const char* DataOf(std::string_view value) {
  return value.empty() ? "" : value.data();
}

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_ROW_H_
