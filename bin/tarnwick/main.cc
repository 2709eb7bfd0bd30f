// tarnwick: a Telegram bot that saves the texts people send it as memos on
// their note server. Takes no arguments; configured by .env and the
// environment.

#include <absl/synchronization/mutex.h>

#include <chrono>

#include "apiclient/schema.h"
#include "fatal/panic.h"
#include "signals/stop_signals.h"
#include "tarnwick.h"

namespace {

// How long a stop waits for the updates already taken to be handled.
constexpr std::chrono::seconds kDrainLimit{60};

}  // namespace

int main() {
  // Before any thread starts (gRPC's and libcurl's included), so that only
  // the signal thread takes SIGTERM and SIGINT; one that comes earlier waits
  // for that thread.
  tarnwick::signals::BlockStopSignals();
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
  // After NewService, which settles the environment while no other thread
  // of ours runs.
  tarnwick::signals::StopSignals& signals =
      tarnwick::signals::StopSignals::Start(kDrainLimit);
  const tarnwick::Result<void> served =
      service->Start(signals.stop_token(), signals.halt_token());
  // Before ending in any of the ways below, which run no destructor.
  service->Close();
  // A stopped bot ends as the signal would have ended it; one whose token
  // can never work stops as a configuration error; a bot that could not be
  // created otherwise ends with status 0, to be started again.
  if (const int signo = signals.signal(); signo != 0) {
    tarnwick::signals::EndAs(signo);
  }
  if (!served) tarnwick::Panic(served.error());
  return 0;
}
