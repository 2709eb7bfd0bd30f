#include "handlers/start.h"

#include <cstdint>
#include <string>
#include <utility>

#include "apiclient/call_context.h"
#include "handlers/reply.h"
#include "logging/logger.h"

namespace tarnwick::handlers {

void HandleStart(const apiclient::AuthServiceClient& auth,
                 state::Bindings& bindings, std::stop_token stop,
                 telegram::Bot& bot, const telegram::Message& message,
                 Hold* hold) {
  const int64_t user_id = message.from->id;
  std::string token = message.text.substr(kStartPrefix.size());
  // A token that cannot even be sent is as invalid as one the server refuses.
  auto user = apiclient::CallWithToken<velnor::api::v1::User>(
      token, std::move(stop),
      [&](grpc::ClientContext& c) {
        return auth.GetAuthStatus(c, velnor::api::v1::GetAuthStatusRequest());
      },
      hold);
  if (!user && hold != nullptr && hold->left()) return;
  if (!user) {
    Reply(bot, message, "Invalid access token");
    return;
  }
  // Saved before the greeting, so a greeting means the binding survives a
  // restart; a binding that cannot be saved still serves until then.
  if (Result<void> saved = bindings.Store(user_id, token); !saved) {
    logging::StandardError().Error("failed to save binding",
                                   {{"err", saved.error().text()}});
  }
  Reply(bot, message, "Hello " + user->nickname() + "!");
}

}  // namespace tarnwick::handlers
