#include "bindings/bindings.h"

namespace tarnwick::bindings {

Result<void> Bindings::Open(const std::string& path, MemoTable memos) {
  Result<std::unique_ptr<Database>> database = Database::Open(path, memos);
  if (!database) return Fail(database.error());
  Result<std::vector<Binding>> stored = (*database)->LoadAll();
  if (!stored) return Fail(stored.error());
  for (Binding& binding : *stored) {
    memory_.Store(binding.user_id, std::move(binding.token));
  }
  database_ = std::move(*database);
  return {};
}

Result<void> Bindings::Store(int64_t user_id, std::string token) {
  Result<void> saved =
      database_ ? database_->Save(user_id, token) : Result<void>();
  memory_.Store(user_id, std::move(token));
  return saved;
}

}  // namespace tarnwick::bindings
