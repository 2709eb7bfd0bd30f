// UnaryCall is the one call path of every note-server client operation: it
// makes one blocking unary call through a generated gRPC stub and returns
// either the newly made response or the call's status, never both.
//
// In gRPC C++ what other gRPC libraries take as per-call options (deadline,
// cancellation, outgoing metadata such as "authorization", compression,
// wait-for-ready, call credentials) is set on the grpc::ClientContext, so the
// caller's context carries them. UnaryCall adds nothing to it: no header, no
// option, no deadline, and it neither retries, wraps nor translates a status.
//
// The blocking API lets gRPC read its sockets only while a call runs (and
// its backup poller every five seconds), so a connection that a proxy or
// server restart closed while the bot was idle would still look open to the
// next call, which would then fail on it. After a pause, UnaryCall first
// lets gRPC handle what arrived meanwhile, without waiting: such a close is
// then seen and the call made on a new connection. Nothing runs while idle.
//
// Thread-safe as the generated stubs are: concurrent calls each need their
// own ClientContext; each call makes its own response.

#ifndef TARNWICK_APICLIENT_UNARY_CALL_H_
#define TARNWICK_APICLIENT_UNARY_CALL_H_

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <expected>
#include <utility>

namespace tarnwick::apiclient {

// The result of one call: the response of the RPC, or the status of the
// failed call exactly as the channel reported it.
template <typename Response>
using CallResult = std::expected<Response, grpc::Status>;

namespace internal {

// Lets gRPC handle, without waiting, what arrived on its sockets if this
// thread's last call ended a while ago.
void CatchUpAfterPause();

// Notes the end of this thread's call.
void CallEnded();

}  // namespace internal

// Calls `rpc`, a blocking method of a generated stub such as
// &MemoService::Stub::CreateMemo, with `context` and `request`.
template <typename Stub, typename Request, typename Response>
CallResult<Response> UnaryCall(
    Stub& stub,
    grpc::Status (Stub::*rpc)(grpc::ClientContext*, const Request&, Response*),
    grpc::ClientContext& context, const Request& request) {
  internal::CatchUpAfterPause();
  Response response;
  grpc::Status status = (stub.*rpc)(&context, request, &response);
  internal::CallEnded();
  if (!status.ok()) return std::unexpected(std::move(status));
  return CallResult<Response>(std::in_place, std::move(response));
}

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_UNARY_CALL_H_
