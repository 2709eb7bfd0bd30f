#include "handlers/start.h"

#include <grpcpp/client_context.h>

#include <cstdint>
#include <string>
#include <utility>

#include "apiclient/metadata.h"
#include "handlers/reply.h"
#include "logging/logger.h"

namespace tarnwick::handlers {

void HandleStart(const apiclient::AuthServiceClient& auth,
                 bindings::Bindings& bindings, telegram::Bot& bot,
                 const telegram::Message& message) {
  const int64_t user_id = message.from->id;
  std::string token = message.text.substr(kStartPrefix.size());
  // A token that cannot even be sent is as invalid as one the server refuses.
  grpc::ClientContext context;
  if (!apiclient::Authorize(context, token)) {
    Reply(bot, message, "Invalid access token");
    return;
  }
  auto user =
      auth.GetAuthStatus(context, velnor::api::v1::GetAuthStatusRequest());
  if (!user) {
    Reply(bot, message, "Invalid access token");
    return;
  }
  // Saved before the greeting, so a greeting means the binding survives a
  // restart; a binding that cannot be saved still serves until then.
  if (Result<void> saved = bindings.Store(user_id, std::move(token)); !saved) {
    logging::StandardError().Error("failed to save binding",
                                   {{"err", saved.error().text()}});
  }
  Reply(bot, message, "Hello " + user->nickname() + "!");
}

}  // namespace tarnwick::handlers
