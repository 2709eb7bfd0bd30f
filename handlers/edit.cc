#include "handlers/edit.h"

#include <optional>
#include <utility>

#include "apiclient/call_context.h"
#include "handlers/content.h"
#include "handlers/reply.h"
#include "handlers/start.h"
#include "logging/logger.h"
#include "state/digest.h"

namespace tarnwick::handlers {
namespace {

state::MessageKey KeyOf(const telegram::Message& message) {
  return {message.chat.id, message.message_id};
}

}  // namespace

void RecordMemo(state::MemoRecords& records, logging::Repeats& failures,
                const telegram::Message& message, const std::string& memo,
                std::string_view content) {
  Result<void> stored = records.Store(
      KeyOf(message), {memo, message.from->id, state::ContentDigest(content)});
  if (stored) {
    failures.Succeeded();
  } else {
    failures.Failed(stored.error().text());
  }
}

void HandleEdit(const apiclient::MemoServiceClient& memos,
                const state::Bindings& bindings, state::MemoRecords& records,
                logging::Repeats& record_failures, bool markdown,
                std::stop_token stop, telegram::Bot& bot,
                const telegram::Message& edited, Hold* hold) {
  // A text edited into a start command carries an access token, which
  // never becomes note content.
  if (!edited.from || edited.text.starts_with(kStartPrefix)) return;
  const std::optional<state::MemoRecord> record = records.Lookup(KeyOf(edited));
  if (!record || record->user_id != edited.from->id) return;
  const std::optional<std::string> token = bindings.Load(edited.from->id);
  if (!token) return;
  std::string content = edited.text.empty() ? CaptionContent(edited, markdown)
                                            : TextContent(edited, markdown);
  std::string digest = state::ContentDigest(content);
  if (digest == record->digest) return;

  velnor::api::v1::UpdateMemoRequest request;
  request.mutable_memo()->set_name(record->memo);
  request.mutable_memo()->set_content(std::move(content));
  request.mutable_update_mask()->add_paths("content");
  auto updated = apiclient::CallWithToken<velnor::api::v1::Memo>(
      *token, std::move(stop),
      [&](grpc::ClientContext& c) { return memos.UpdateMemo(c, request); },
      hold);
  if (!updated && hold != nullptr && hold->left()) return;
  if (!updated) {
    logging::StandardError().Error("failed to update memo",
                                   {{"err", updated.error()}});
    Reply(bot, edited, "Failed to update memo");
    return;
  }
  if (Result<void> stored = records.UpdateDigest(KeyOf(edited), digest);
      !stored) {
    record_failures.Failed(stored.error().text());
  } else {
    record_failures.Succeeded();
  }
  Reply(bot, edited, "Memo updated: " + record->memo);
}

}  // namespace tarnwick::handlers
