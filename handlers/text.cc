#include "handlers/text.h"

#include <utility>

#include "apiclient/call_context.h"
#include "handlers/reply.h"
#include "logging/logger.h"

namespace tarnwick::handlers {

void HandleText(const apiclient::MemoServiceClient& memos,
                const std::string& token, std::stop_token stop,
                telegram::Bot& bot, const telegram::Message& message,
                const std::string& content,
                const std::function<void(const std::string&)>& made,
                Hold* hold) {
  velnor::api::v1::CreateMemoRequest request;
  request.set_content(content);
  auto memo = apiclient::CallWithToken<velnor::api::v1::Memo>(
      token, std::move(stop),
      [&](grpc::ClientContext& c) { return memos.CreateMemo(c, request); },
      hold);
  if (!memo && hold != nullptr && hold->left()) return;
  if (!memo) {
    logging::StandardError().Error("failed to create memo",
                                   {{"err", memo.error()}});
    Reply(bot, message, "Failed to create memo");
    return;
  }
  if (made) made(memo->name());
  Reply(bot, message, "Memo created with " + memo->name());
}

}  // namespace tarnwick::handlers
