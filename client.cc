/*
 * Builds the bundle of service clients by handing the same channel to each, so that their calls
 * share one connection.
 */
#include "client.h"

namespace tarnwick {

VelnorClient NewVelnorClient(const std::shared_ptr<grpc::Channel>& channel) {
  return VelnorClient{
      .AuthService = apiclient::NewAuthServiceClient(channel),
      .UserService = apiclient::NewUserServiceClient(channel),
      .MemoService = apiclient::NewMemoServiceClient(channel),
      .ResourceService = apiclient::NewResourceServiceClient(channel),
  };
}

}  // namespace tarnwick
