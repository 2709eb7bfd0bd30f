/*
 * Keeps tokens in memory, with an optional state file behind them. Attach fills the memory from
 * the file; Store then writes to the file first and to memory second, returning the file's result.
 */
#include "state/bindings.h"

namespace tarnwick::state {

Result<void> Bindings::Attach(std::shared_ptr<StateFile> file) {
  BindingStore& stored = file->bindings();
  Result<size_t> count = stored.CountBindings();
  if (!count) return Fail(count.error());
  memory_.Reserve(*count);
  TokenTable::Batch batch(memory_);
  Result<void> loaded = stored.ForEachBinding(
      [&batch](const BindingView& b) { batch.Store(b.user_id, b.token); });
  if (!loaded) return loaded;
  // Set only after a complete load, so a failed Attach leaves Store writing to memory alone.
  file_ = std::move(file);
  return {};
}

Result<void> Bindings::Store(int64_t user_id, std::string_view token) {
  Result<void> saved =
      file_ ? file_->bindings().Save(user_id, token) : Result<void>();
  memory_.Store(user_id, token);
  return saved;
}

}  // namespace tarnwick::state
