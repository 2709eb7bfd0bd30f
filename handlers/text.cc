#include "handlers/text.h"

#include <grpcpp/client_context.h>

#include "apiclient/metadata.h"
#include "apiclient/status_text.h"
#include "handlers/reply.h"
#include "logging/logger.h"

namespace tarnwick::handlers {

void HandleText(const apiclient::MemoServiceClient& memos,
                const std::string& token, telegram::Bot& bot,
                const telegram::Message& message) {
  grpc::ClientContext context;
  if (Result<void> authorized = apiclient::Authorize(context, token);
      !authorized) {
    logging::StandardError().Error("failed to create memo",
                                   {{"err", authorized.error().text()}});
    Reply(bot, message, "Failed to create memo");
    return;
  }
  velnor::api::v1::CreateMemoRequest request;
  request.set_content(message.text);
  auto memo = memos.CreateMemo(context, request);
  if (!memo) {
    logging::StandardError().Error(
        "failed to create memo",
        {{"err", apiclient::StatusText(memo.error())}});
    Reply(bot, message, "Failed to create memo");
    return;
  }
  Reply(bot, message, "Memo created with " + memo->name());
}

}  // namespace tarnwick::handlers
