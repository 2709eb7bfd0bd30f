// UserServiceClient is the client of the note server's UserService: users,
// their settings and their access tokens. It has one operation per RPC, in the
// schema's order, each one blocking unary call on the RPC's method path
// ("/velnor.api.v1.UserService/<RPC>") through UnaryCall. The context argument
// carries the per-call options (deadline, metadata and the rest; see
// unary_call.h); the client adds none of its own. An operation returns a newly
// made response or the call's status, never both.
//
// Thread-safe: the client holds only a stub over the shared channel and keeps
// no state between calls; copies share the stub.

#ifndef TARNWICK_APICLIENT_USER_SERVICE_CLIENT_H_
#define TARNWICK_APICLIENT_USER_SERVICE_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "api/v1/user_service.grpc.pb.h"
#include "api/v1/user_service.pb.h"
#include "apiclient/unary_call.h"

namespace tarnwick::apiclient {

class UserServiceClient {
 public:
  // A client whose calls travel over `channel`.
  explicit UserServiceClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel)
      : stub_(velnor::api::v1::UserService::NewStub(channel)) {}

  // Lists all users.
  CallResult<velnor::api::v1::ListUsersResponse> ListUsers(
      grpc::ClientContext& context,
      const velnor::api::v1::ListUsersRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::UserService::Stub::ListUsers,
                     context, request);
  }

  // Returns the users that match a filter.
  CallResult<velnor::api::v1::SearchUsersResponse> SearchUsers(
      grpc::ClientContext& context,
      const velnor::api::v1::SearchUsersRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::UserService::Stub::SearchUsers,
                     context, request);
  }

  // Returns one user.
  CallResult<velnor::api::v1::User> GetUser(
      grpc::ClientContext& context,
      const velnor::api::v1::GetUserRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::UserService::Stub::GetUser,
                     context, request);
  }

  // Returns the raw avatar picture of a user.
  CallResult<google::api::HttpBody> GetUserAvatarBinary(
      grpc::ClientContext& context,
      const velnor::api::v1::GetUserAvatarBinaryRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::UserService::Stub::GetUserAvatarBinary,
                     context, request);
  }

  // Creates a user.
  CallResult<velnor::api::v1::User> CreateUser(
      grpc::ClientContext& context,
      const velnor::api::v1::CreateUserRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::UserService::Stub::CreateUser,
                     context, request);
  }

  // Changes the fields of a user that the mask names.
  CallResult<velnor::api::v1::User> UpdateUser(
      grpc::ClientContext& context,
      const velnor::api::v1::UpdateUserRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::UserService::Stub::UpdateUser,
                     context, request);
  }

  // Deletes a user.
  CallResult<google::protobuf::Empty> DeleteUser(
      grpc::ClientContext& context,
      const velnor::api::v1::DeleteUserRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::UserService::Stub::DeleteUser,
                     context, request);
  }

  // Returns the settings of a user.
  CallResult<velnor::api::v1::UserSetting> GetUserSetting(
      grpc::ClientContext& context,
      const velnor::api::v1::GetUserSettingRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::UserService::Stub::GetUserSetting,
                     context, request);
  }

  // Changes the settings of a user.
  CallResult<velnor::api::v1::UserSetting> UpdateUserSetting(
      grpc::ClientContext& context,
      const velnor::api::v1::UpdateUserSettingRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::UserService::Stub::UpdateUserSetting,
                     context, request);
  }

  // Lists the access tokens of a user.
  CallResult<velnor::api::v1::ListUserAccessTokensResponse>
  ListUserAccessTokens(
      grpc::ClientContext& context,
      const velnor::api::v1::ListUserAccessTokensRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::UserService::Stub::ListUserAccessTokens,
                     context, request);
  }

  // Issues a new access token for a user.
  CallResult<velnor::api::v1::UserAccessToken> CreateUserAccessToken(
      grpc::ClientContext& context,
      const velnor::api::v1::CreateUserAccessTokenRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::UserService::Stub::CreateUserAccessToken,
                     context, request);
  }

  // Deletes one access token of a user.
  CallResult<google::protobuf::Empty> DeleteUserAccessToken(
      grpc::ClientContext& context,
      const velnor::api::v1::DeleteUserAccessTokenRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::UserService::Stub::DeleteUserAccessToken,
                     context, request);
  }

 private:
  std::shared_ptr<velnor::api::v1::UserService::Stub> stub_;
};

// A UserServiceClient over `channel`, the connection that all clients share.
inline UserServiceClient NewUserServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return UserServiceClient(channel);
}

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_USER_SERVICE_CLIENT_H_
