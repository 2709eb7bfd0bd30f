// CallContext is the context of one note-server call: a grpc::ClientContext
// whose call is cancelled when a stop token is requested, before or during
// the call. The bot's calls carry no deadline, so this is what keeps a call
// to a server that never answers from outliving the bot's stop.
// CallWithToken makes one such call with a user's access token, and with a
// Holding, makes it again while the server cannot be reached.
//
// Not thread-safe, as the context it holds; the stop may be requested from
// any thread.

#ifndef TARNWICK_APICLIENT_CALL_CONTEXT_H_
#define TARNWICK_APICLIENT_CALL_CONTEXT_H_

#include <grpcpp/client_context.h>

#include <expected>
#include <stop_token>
#include <string>
#include <utility>

#include "apiclient/metadata.h"
#include "apiclient/status_text.h"
#include "apiclient/unary_call.h"

namespace tarnwick::apiclient {

class CallContext {
 public:
  // A context whose call ends, cancelled, once `stop` is requested.
  explicit CallContext(std::stop_token stop)
      : cancel_(std::move(stop), Cancel{&context_}) {}

  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // The context to make the call with.
  grpc::ClientContext& get() { return context_; }

 private:
  struct Cancel {
    grpc::ClientContext* context;
    void operator()() const { context->TryCancel(); }
  };

  grpc::ClientContext context_;
  // After context_, which it cancels: made after it, destroyed before it.
  std::stop_callback<Cancel> cancel_;
};

// What a call does while the note server cannot be reached (an attempt's
// status is UNAVAILABLE): wait and try again, or give up. Used from the one
// thread that makes the call.
class Holding {
 public:
  virtual ~Holding() = default;

  // After an attempt made with `token` failed with `status`, the text of
  // an UNAVAILABLE: waits before the next attempt and returns true, or
  // returns false to give up, the call failing with that status.
  virtual bool Wait(const std::string& status, const std::string& token) = 0;

  // After an attempt got an answer from the server: a response, or a
  // status other than UNAVAILABLE.
  virtual void Answered() = 0;
};

// Calls `call` with a fresh CallContext that carries `token` (see Authorize)
// and is cancelled once `stop` is requested; the response, or the text of
// the error: the metadata's refusal of the token, or the call's status.
// With `holding`, an attempt that fails UNAVAILABLE is made again, with a
// fresh context, for as long as `holding` waits.
template <typename Response, typename Call>
std::expected<Response, std::string> CallWithToken(const std::string& token,
                                                   std::stop_token stop,
                                                   Call&& call,
                                                   Holding* holding = nullptr) {
  while (true) {
    CallContext context(stop);
    if (Result<void> authorized = Authorize(context.get(), token);
        !authorized) {
      return std::unexpected(authorized.error().text());
    }
    CallResult<Response> response = call(context.get());
    if (response) {
      if (holding != nullptr) holding->Answered();
      return std::move(*response);
    }
    std::string status = StatusText(response.error());
    // A call the stop cancelled got no answer, and is not made again.
    if (holding == nullptr || stop.stop_requested()) {
      return std::unexpected(std::move(status));
    }
    if (response.error().error_code() != grpc::UNAVAILABLE) {
      holding->Answered();
      return std::unexpected(std::move(status));
    }
    if (!holding->Wait(status, token)) {
      return std::unexpected(std::move(status));
    }
  }
}

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_CALL_CONTEXT_H_
