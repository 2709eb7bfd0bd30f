// Sending a resource's content without copying it. A CreateResourceRequest
// made the usual way would hold a file's bytes twice while it is sent: once
// in the message and once more in the serialized request. Here the request
// is written by hand around the content: the encoded fields that come
// before `content`, the content itself as a slice of its own (moved in, not
// copied, and shared by every attempt to send it), and the fields that come
// after it. The bytes on the wire are
// exactly those of the protobuf library's encoding of the whole message.
//
// Thread-safe: pure encoding, and a call that needs its own context.

#ifndef TARNWICK_APICLIENT_RESOURCE_UPLOAD_H_
#define TARNWICK_APICLIENT_RESOURCE_UPLOAD_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/byte_buffer.h>

#include <memory>
#include <string>

#include "api/v1/resource_service.pb.h"
#include "apiclient/unary_call.h"

namespace tarnwick::apiclient {

// `content` as one slice that owns its bytes, moved in, not copied; copies
// of the slice share them, and the last one frees them.
grpc::Slice ContentSlice(std::string content);

// The encoded `request` with `content` as its resource's content in place of
// request.resource().content(), which is left out. `content` becomes one
// slice of the buffer, shared, not copied.
grpc::ByteBuffer EncodeCreateResource(
    const velnor::api::v1::CreateResourceRequest& request,
    const grpc::Slice& content);

// Calls /velnor.api.v1.ResourceService/CreateResource on `channel` with the
// request that EncodeCreateResource makes, as a blocking unary call under
// `context`; the new resource or the call's status.
CallResult<velnor::api::v1::Resource> CreateResourceWithContent(
    const std::shared_ptr<grpc::ChannelInterface>& channel,
    grpc::ClientContext& context,
    const velnor::api::v1::CreateResourceRequest& request,
    const grpc::Slice& content);

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_RESOURCE_UPLOAD_H_
