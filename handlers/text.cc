#include "handlers/text.h"

#include <utility>

#include "apiclient/call_context.h"
#include "apiclient/metadata.h"
#include "apiclient/status_text.h"
#include "handlers/reply.h"
#include "logging/logger.h"

namespace tarnwick::handlers {

std::optional<std::string> HandleText(const apiclient::MemoServiceClient& memos,
                                      const std::string& token,
                                      std::stop_token stop, telegram::Bot& bot,
                                      const telegram::Message& message,
                                      const std::string& content) {
  apiclient::CallContext context(std::move(stop));
  if (Result<void> authorized = apiclient::Authorize(context.get(), token);
      !authorized) {
    logging::StandardError().Error("failed to create memo",
                                   {{"err", authorized.error().text()}});
    Reply(bot, message, "Failed to create memo");
    return std::nullopt;
  }
  velnor::api::v1::CreateMemoRequest request;
  request.set_content(content);
  auto memo = memos.CreateMemo(context.get(), request);
  if (!memo) {
    logging::StandardError().Error(
        "failed to create memo",
        {{"err", apiclient::StatusText(memo.error())}});
    Reply(bot, message, "Failed to create memo");
    return std::nullopt;
  }
  Reply(bot, message, "Memo created with " + memo->name());
  return memo->name();
}

}  // namespace tarnwick::handlers
