#include "handlers/edit.h"

#include <optional>
#include <utility>

#include "handlers/call.h"
#include "handlers/content.h"
#include "handlers/start.h"
#include "state/digest.h"

namespace tarnwick::handlers {
namespace {

state::MessageKey KeyOf(const telegram::Message& message) {
  return {message.chat.id, message.message_id};
}

// Logs `written` as one more of a run of record failures, or its end.
void Logged(const Records& records, const Result<void>& written) {
  if (written) {
    records.failures.Succeeded();
  } else {
    records.failures.Failed(written.error().text());
  }
}

}  // namespace

void RecordMemo(const Context& ctx, const telegram::Message& message,
                const std::string& memo, std::string_view content) {
  if (ctx.records == nullptr) return;
  Logged(*ctx.records, ctx.records->memos.Store(
                           KeyOf(message), {memo, message.from->id,
                                            state::ContentDigest(content)}));
}

void HandleEdit(const Context& ctx, const telegram::Message& edited) {
  // A text edited into a start command carries an access token, which
  // never becomes note content.
  if (ctx.records == nullptr || !edited.from || IsStart(edited)) return;
  const std::optional<state::MemoRecord> record =
      ctx.records->memos.Lookup(KeyOf(edited));
  if (!record || record->user_id != edited.from->id) return;
  if (!ctx.token) return;
  std::string content = edited.text.empty()
                            ? CaptionContent(edited, ctx.markdown)
                            : TextContent(edited, ctx.markdown);
  std::string digest = state::ContentDigest(content);
  if (digest == record->digest) return;

  velnor::api::v1::UpdateMemoRequest request;
  request.mutable_memo()->set_name(record->memo);
  request.mutable_memo()->set_content(std::move(content));
  request.mutable_update_mask()->add_paths("content");
  const std::optional<velnor::api::v1::Memo> updated =
      CallFor<velnor::api::v1::Memo>(
          ctx, edited, *ctx.token,
          {.log = "failed to update memo", .answer = "Failed to update memo"},
          [&](grpc::ClientContext& c) {
            return ctx.memos.UpdateMemo(c, request);
          });
  if (!updated) return;
  Logged(*ctx.records,
         ctx.records->memos.UpdateDigest(KeyOf(edited), std::move(digest)));
  Answer(ctx.bot, edited, "Memo updated: " + record->memo);
}

}  // namespace tarnwick::handlers
