#include "apiclient/unary_call.h"

#include <grpc/support/time.h>
#include <grpcpp/completion_queue.h>

#include <chrono>
#include <optional>

namespace tarnwick::apiclient::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Calls closer together than this follow each other in a burst, during
// which the calls themselves keep gRPC's sockets read.
constexpr Clock::duration kPause = std::chrono::milliseconds(100);

thread_local std::optional<Clock::time_point> last_call_end;

}  // namespace

void CatchUpAfterPause() {
  if (last_call_end && Clock::now() - *last_call_end < kPause) return;
  // Any completion queue's poll handles the events of every gRPC socket;
  // this one never holds an operation, so a deadline in the past makes it
  // one poll that does not wait.
  thread_local grpc::CompletionQueue queue;
  void* tag;
  bool ok;
  queue.AsyncNext(&tag, &ok, gpr_inf_past(GPR_CLOCK_MONOTONIC));
}

void CallEnded() { last_call_end = Clock::now(); }

}  // namespace tarnwick::apiclient::internal
