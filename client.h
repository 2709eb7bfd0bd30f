// VelnorClient is the bundle of note-server service clients that the bot
// holds: four clients over one shared gRPC connection, made once at start-up
// and kept for the life of the process.
//
// Thread-safe: the clients hold only the connection, which carries
// concurrent calls.

#ifndef TARNWICK_CLIENT_H_
#define TARNWICK_CLIENT_H_

#include <grpcpp/channel.h>

#include <memory>

#include "apiclient/auth_service_client.h"
#include "apiclient/memo_service_client.h"
#include "apiclient/resource_service_client.h"
#include "apiclient/user_service_client.h"

namespace tarnwick {

struct VelnorClient {
  apiclient::AuthServiceClient AuthService;
  apiclient::UserServiceClient UserService;
  apiclient::MemoServiceClient MemoService;
  apiclient::ResourceServiceClient ResourceService;
};

// The four clients over `channel`.
VelnorClient NewVelnorClient(const std::shared_ptr<grpc::Channel>& channel);

}  // namespace tarnwick

#endif  // TARNWICK_CLIENT_H_
