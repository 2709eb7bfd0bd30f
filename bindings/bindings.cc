/*
 * Keeps a token table in memory in step with an optional database: opening fills the table from
 * the file, and storing writes to the file first, then to the table.
 */
#include "bindings/bindings.h"

namespace tarnwick::bindings {

Result<void> Bindings::Open(const std::string& path, MemoTable memos) {
  Result<std::unique_ptr<Database>> database = Database::Open(path, memos);
  if (!database) return Fail(database.error());
  Result<size_t> count = (*database)->CountBindings();
  if (!count) return Fail(count.error());
  memory_.Reserve(*count);
  TokenTable::Batch batch(memory_);
  Result<void> loaded = (*database)->ForEachBinding(
      [&batch](const BindingView& b) { batch.Store(b.user_id, b.token); });
  if (!loaded) return loaded;
  // Set only after the whole load has succeeded, so a failed Open leaves Store without a database
  // to write to.
  database_ = std::move(*database);
  return {};
}

Result<void> Bindings::Store(int64_t user_id, std::string_view token) {
  Result<void> saved =
      database_ ? database_->Save(user_id, token) : Result<void>();
  memory_.Store(user_id, token);
  return saved;
}

}  // namespace tarnwick::bindings
