/*
 * Turns an edited message into at most one UpdateMemo call on the memo its record names. Local
 * checks come first and return silently, so the server is called only for a recorded message of
 * the sender's whose content changed. The record's digest stands for the content last saved: it is
 * compared before the call and replaced after it.
 */
#include "handlers/edit.h"

#include <optional>
#include <string>
#include <utility>

#include "handlers/call.h"
#include "handlers/content.h"
#include "handlers/record.h"
#include "handlers/start.h"
#include "state/digest.h"

namespace tarnwick::handlers {

void HandleEdit(const Context& ctx, const telegram::Message& edited) {
  // A text edited into a start command carries an access token, which
  // never becomes note content.
  if (ctx.records == nullptr || !edited.from || IsStart(edited)) return;
  const std::optional<state::MemoRecord> record =
      ctx.records->memos.Lookup(KeyOf(edited));
  // The bot's answers and album items made nothing of their own.
  if (!record || record->memo.empty() || record->user_id != edited.from->id) {
    return;
  }
  if (!ctx.token) return;
  std::string content = edited.text.empty()
                            ? CaptionContent(edited, ctx.markdown)
                            : TextContent(edited, ctx.markdown);
  // Taken before the content is moved into the request below.
  std::string digest = state::ContentDigest(content);
  if (digest == record->digest) return;

  const bool comment = !record->root.empty();
  velnor::api::v1::UpdateMemoRequest request;
  request.mutable_memo()->set_name(record->memo);
  request.mutable_memo()->set_content(std::move(content));
  // The mask limits the update to the content; the memo's other fields stay as they are.
  request.mutable_update_mask()->add_paths("content");
  const std::optional<velnor::api::v1::Memo> updated =
      CallFor<velnor::api::v1::Memo>(
          ctx, edited, *ctx.token,
          comment ? Failure{.log = "failed to update comment",
                            .answer = "Failed to update comment"}
                  : Failure{.log = "failed to update memo",
                            .answer = "Failed to update memo"},
          [&](grpc::ClientContext& c) {
            return ctx.memos.UpdateMemo(c, request);
          });
  if (!updated) return;
  // Reached only after a successful call: a failed one keeps the old digest, so the same edit
  // arriving again still counts as a change.
  Logged(*ctx.records,
         ctx.records->memos.UpdateDigest(KeyOf(edited), std::move(digest)));
  Answer(ctx.bot, edited,
         (comment ? "Comment updated: " : "Memo updated: ") + record->memo);
}

}  // namespace tarnwick::handlers
