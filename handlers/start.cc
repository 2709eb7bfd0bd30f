#include "handlers/start.h"

#include <string>

#include "handlers/call.h"
#include "logging/logger.h"

namespace tarnwick::handlers {

void HandleStart(const Context& ctx, const telegram::Message& message) {
  const std::string token = message.text.substr(kStartPrefix.size());
  // A token that cannot even be sent is as invalid as one the server refuses.
  const std::optional<velnor::api::v1::User> user =
      CallFor<velnor::api::v1::User>(
          ctx, message, token, {.log = {}, .answer = "Invalid access token"},
          [&](grpc::ClientContext& c) {
            return ctx.auth.GetAuthStatus(
                c, velnor::api::v1::GetAuthStatusRequest());
          });
  if (!user) return;
  // Saved before the greeting, so a greeting means the binding survives a
  // restart; a binding that cannot be saved still serves until then.
  if (Result<void> saved = ctx.bindings.Store(message.from->id, token);
      !saved) {
    logging::StandardError().Error("failed to save binding",
                                   {{"err", saved.error().text()}});
  }
  Answer(ctx.bot, message, "Hello " + user->nickname() + "!");
}

}  // namespace tarnwick::handlers
