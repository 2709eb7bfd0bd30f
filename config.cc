#include "config.h"

#include "dotenv/dotenv.h"
#include "env/bind.h"
#include "fatal/panic.h"

namespace tarnwick {

Result<Config> getConfigFromEnv() {
  if (Result<void> loaded = dotenv::Load(".env"); !loaded) {
    Panic(loaded.error());
  }
  Config config;
  Result<void> bound = env::Bind({
      {"SERVER_ADDR", /*required=*/true, &config.ServerAddr},
      {"BOT_TOKEN", /*required=*/true, &config.BotToken},
      {"BINDINGS_DB", /*required=*/false, &config.BindingsDB},
  });
  if (!bound) return Fail(Error::Wrap("invalid configuration", bound.error()));
  return config;
}

}  // namespace tarnwick
