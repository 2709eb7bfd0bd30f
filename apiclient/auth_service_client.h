// AuthServiceClient is the client of the note server's AuthService: signing in,
// up and out, and whom a call's credentials identify. It has one operation per
// RPC, in the schema's order, each one blocking unary call on the RPC's method
// path ("/velnor.api.v1.AuthService/<RPC>") through UnaryCall. The context
// argument carries the per-call options (deadline, metadata and the rest; see
// unary_call.h); the client adds none of its own. An operation returns a newly
// made response or the call's status, never both.
//
// Thread-safe: the client holds only a stub over the shared channel and keeps
// no state between calls; copies share the stub.

#ifndef TARNWICK_APICLIENT_AUTH_SERVICE_CLIENT_H_
#define TARNWICK_APICLIENT_AUTH_SERVICE_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "api/v1/auth_service.grpc.pb.h"
#include "api/v1/auth_service.pb.h"
#include "apiclient/unary_call.h"

namespace tarnwick::apiclient {

class AuthServiceClient {
 public:
  // A client whose calls travel over `channel`.
  explicit AuthServiceClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel)
      : stub_(velnor::api::v1::AuthService::NewStub(channel)) {}

  // Returns the user whom the call's credentials identify.
  CallResult<velnor::api::v1::User> GetAuthStatus(
      grpc::ClientContext& context,
      const velnor::api::v1::GetAuthStatusRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::AuthService::Stub::GetAuthStatus,
                     context, request);
  }

  // Signs in with a user name and a password.
  CallResult<velnor::api::v1::User> SignIn(
      grpc::ClientContext& context,
      const velnor::api::v1::SignInRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::AuthService::Stub::SignIn,
                     context, request);
  }

  // Signs in through an identity provider.
  CallResult<velnor::api::v1::User> SignInWithSSO(
      grpc::ClientContext& context,
      const velnor::api::v1::SignInWithSSORequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::AuthService::Stub::SignInWithSSO,
                     context, request);
  }

  // Creates a new account and returns its user.
  CallResult<velnor::api::v1::User> SignUp(
      grpc::ClientContext& context,
      const velnor::api::v1::SignUpRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::AuthService::Stub::SignUp,
                     context, request);
  }

  // Signs out.
  CallResult<google::protobuf::Empty> SignOut(
      grpc::ClientContext& context,
      const velnor::api::v1::SignOutRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::AuthService::Stub::SignOut,
                     context, request);
  }

 private:
  std::shared_ptr<velnor::api::v1::AuthService::Stub> stub_;
};

// A AuthServiceClient over `channel`, the connection that all clients share.
inline AuthServiceClient NewAuthServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return AuthServiceClient(channel);
}

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_AUTH_SERVICE_CLIENT_H_
