// ResourceServiceClient is the client of the note server's ResourceService: the
// files attached to memos. It has one operation per RPC, in the schema's order,
// each one blocking unary call on the RPC's method path
// ("/velnor.api.v1.ResourceService/<RPC>") through UnaryCall. The context
// argument carries the per-call options (deadline, metadata and the rest; see
// unary_call.h); the client adds none of its own. An operation returns a newly
// made response or the call's status, never both. A second form of
// CreateResource sends a file's content without copying it
// (resource_upload.h).
//
// Thread-safe: the client holds only a stub over the shared channel and keeps
// no state between calls; copies share the stub.

#ifndef TARNWICK_APICLIENT_RESOURCE_SERVICE_CLIENT_H_
#define TARNWICK_APICLIENT_RESOURCE_SERVICE_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "api/v1/resource_service.grpc.pb.h"
#include "api/v1/resource_service.pb.h"
#include "apiclient/resource_upload.h"
#include "apiclient/unary_call.h"

namespace tarnwick::apiclient {

class ResourceServiceClient {
 public:
  // A client whose calls travel over `channel`.
  explicit ResourceServiceClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel)
      : channel_(channel),
        stub_(velnor::api::v1::ResourceService::NewStub(channel)) {}

  // Stores a new resource.
  CallResult<velnor::api::v1::Resource> CreateResource(
      grpc::ClientContext& context,
      const velnor::api::v1::CreateResourceRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::ResourceService::Stub::CreateResource,
                     context, request);
  }

  // Stores a new resource whose content is `content` (in place of the
  // request's own; see ContentSlice), held once: its bytes are sent as
  // they are.
  CallResult<velnor::api::v1::Resource> CreateResource(
      grpc::ClientContext& context,
      const velnor::api::v1::CreateResourceRequest& request,
      const grpc::Slice& content) const {
    return CreateResourceWithContent(channel_, context, request, content);
  }

  // Lists all resources.
  CallResult<velnor::api::v1::ListResourcesResponse> ListResources(
      grpc::ClientContext& context,
      const velnor::api::v1::ListResourcesRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::ResourceService::Stub::ListResources,
                     context, request);
  }

  // Returns the resources that match a filter.
  CallResult<velnor::api::v1::SearchResourcesResponse> SearchResources(
      grpc::ClientContext& context,
      const velnor::api::v1::SearchResourcesRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::ResourceService::Stub::SearchResources,
                     context, request);
  }

  // Returns one resource, without its content.
  CallResult<velnor::api::v1::Resource> GetResource(
      grpc::ClientContext& context,
      const velnor::api::v1::GetResourceRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::ResourceService::Stub::GetResource,
                     context, request);
  }

  // Returns the content type and raw bytes of a resource.
  CallResult<google::api::HttpBody> GetResourceBinary(
      grpc::ClientContext& context,
      const velnor::api::v1::GetResourceBinaryRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::ResourceService::Stub::GetResourceBinary,
                     context, request);
  }

  // Changes the fields of a resource that the mask names.
  CallResult<velnor::api::v1::Resource> UpdateResource(
      grpc::ClientContext& context,
      const velnor::api::v1::UpdateResourceRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::ResourceService::Stub::UpdateResource,
                     context, request);
  }

  // Deletes a resource.
  CallResult<google::protobuf::Empty> DeleteResource(
      grpc::ClientContext& context,
      const velnor::api::v1::DeleteResourceRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::ResourceService::Stub::DeleteResource,
                     context, request);
  }

 private:
  std::shared_ptr<grpc::ChannelInterface> channel_;
  std::shared_ptr<velnor::api::v1::ResourceService::Stub> stub_;
};

// A ResourceServiceClient over `channel`, the connection that all clients
// share.
inline ResourceServiceClient NewResourceServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return ResourceServiceClient(channel);
}

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_RESOURCE_SERVICE_CLIENT_H_
