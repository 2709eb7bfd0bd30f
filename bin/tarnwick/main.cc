// tarnwick: a Telegram bot that saves the texts people send it as memos on
// their note server. Takes no arguments; configured by .env and the
// environment.

#include <absl/synchronization/mutex.h>

#include "apiclient/schema.h"
#include "fatal/panic.h"
#include "tarnwick.h"

int main() {
  // Abseil's mutexes (under gRPC's) track lock order for deadlock reports on
  // every lock in a build without NDEBUG, as Debian's is; the bot needs none.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  if (tarnwick::Result<void> schema =
          tarnwick::apiclient::CheckSchemaRegistered();
      !schema) {
    tarnwick::Panic(schema.error());
  }
  tarnwick::Result<tarnwick::Service> service = tarnwick::NewService();
  if (!service) tarnwick::Panic(service.error());
  service->Start();
  return 0;
}
