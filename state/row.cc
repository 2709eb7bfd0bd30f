/*
 * Checks the storage types of a result row against the expected ones, stopping at the first
 * mismatch, and gives a column's bytes as a view without copying them.
 */
#include "state/row.h"

#include <fmt/core.h>
#include <sqlite3.h>

namespace tarnwick::state {
namespace {

// The name of a value's storage type, as typeof() gives it.
const char* TypeName(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "integer";
    case SQLITE_FLOAT:
      return "real";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "blob";
    default:
      return "null";
  }
}

}  // namespace

std::optional<Error> WrongType(sqlite3_stmt* select,
                               std::span<const Column> columns,
                               std::string_view row) {
  // One index serves both sides, so `columns` must follow the order of the SELECT's result
  // columns.
  for (size_t i = 0; i < columns.size(); ++i) {
    const int type = sqlite3_column_type(select, static_cast<int>(i));
    if (type == columns[i].type) continue;
    return Error(fmt::format(
        "a stored {} has a {} of type {}, which tarnwick never writes (it "
        "writes {})",
        row, columns[i].name, TypeName(type), TypeName(columns[i].type)));
  }
  return std::nullopt;
}

std::string_view ViewOf(sqlite3_stmt* select, int i) {
  // SQLite returns a null pointer for an empty blob, hence the check below. The bytes stay
  // SQLite's and last until the statement is stepped, reset or finalized.
  const auto* data = static_cast<const char*>(sqlite3_column_blob(select, i));
  const int size = sqlite3_column_bytes(select, i);
  return data ? std::string_view(data, size) : std::string_view();
}

}  // namespace tarnwick::state
