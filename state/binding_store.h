// BindingStore is the bindings' table in the state file: for each Telegram
// user ID, the note-server access token bound with "/start" and the time of
// binding. A binding's commit is synced before Save returns.
//
// Thread-safe: every call holds the connection's lock.

#ifndef TARNWICK_STATE_BINDING_STORE_H_
#define TARNWICK_STATE_BINDING_STORE_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <string_view>

#include "error/error.h"
#include "state/connection.h"

namespace tarnwick::state {

// One stored binding, as ForEachBinding shows it.
struct BindingView {
  int64_t user_id;
  std::string_view token;  // exactly as it was bound, any bytes
  std::time_t bound_at;
};

class BindingStore {
 public:
  // The table on `db`, whose statement it prepares; `db` outlives it.
  static Result<BindingStore> Open(Connection& db);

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
  // write-ahead log was deleted or replaced since Open, or once closed.
  Result<void> Save(int64_t user_id, std::string_view token);

 private:
  BindingStore(Connection& db, sqlite3_stmt* insert)
      : db_(&db), insert_(insert) {}

  Connection* db_;
  sqlite3_stmt* insert_;
};

}  // namespace tarnwick::state

#endif  // TARNWICK_STATE_BINDING_STORE_H_
