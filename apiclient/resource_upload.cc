#include "apiclient/resource_upload.h"

#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/slice.h>

#include <vector>

namespace tarnwick::apiclient {
namespace {

namespace v1 = velnor::api::v1;

// Wire types and field numbers of the two messages.
constexpr uint8_t kLengthDelimited = 2;
constexpr uint32_t kRequestResource = 1;
constexpr uint32_t kResourceContent = 5;

void AppendVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7F) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void AppendLengthTag(std::string& out, uint32_t field, uint64_t length) {
  AppendVarint(out, (uint64_t{field} << 3) | kLengthDelimited);
  AppendVarint(out, length);
}

void DeleteString(void* s) { delete static_cast<std::string*>(s); }

}  // namespace

grpc::Slice ContentSlice(std::string content) {
  auto* owned = new std::string(std::move(content));
  return grpc::Slice(owned->data(), owned->size(), DeleteString, owned);
}

grpc::ByteBuffer EncodeCreateResource(const v1::CreateResourceRequest& request,
                                      const grpc::Slice& content) {
  // Fields are written in the order of their numbers: those below the
  // content's, the content, then the rest (and any unknown fields).
  v1::Resource before = request.resource();
  before.clear_content();
  before.clear_external_link();
  before.clear_type();
  before.clear_size();
  before.clear_memo();
  before.DiscardUnknownFields();
  v1::Resource after = request.resource();
  after.clear_name();
  after.clear_uid();
  after.clear_create_time();
  after.clear_filename();
  after.clear_content();

  std::string content_tag;
  if (content.size() != 0) {
    AppendLengthTag(content_tag, kResourceContent, content.size());
  }
  const uint64_t resource_size = before.ByteSizeLong() + content_tag.size() +
                                 content.size() + after.ByteSizeLong();
  std::string head;
  if (request.has_resource() || content.size() != 0) {
    AppendLengthTag(head, kRequestResource, resource_size);
  }
  before.AppendToString(&head);
  head += content_tag;
  const std::string tail = after.SerializeAsString();

  std::vector<grpc::Slice> slices;
  slices.emplace_back(head);
  if (content.size() != 0) slices.push_back(content);
  if (!tail.empty()) slices.emplace_back(tail);
  return grpc::ByteBuffer(slices.data(), slices.size());
}

CallResult<v1::Resource> CreateResourceWithContent(
    const std::shared_ptr<grpc::ChannelInterface>& channel,
    grpc::ClientContext& context, const v1::CreateResourceRequest& request,
    const grpc::Slice& content) {
  const grpc::ByteBuffer encoded = EncodeCreateResource(request, content);
  // A completion queue of the call's own, as a blocking call of a generated
  // stub uses; gRPC's callback API would start threads of its own.
  grpc::CompletionQueue queue;
  grpc::TemplatedGenericStub<grpc::ByteBuffer, v1::Resource> stub(channel);
  std::unique_ptr<grpc::ClientAsyncResponseReader<v1::Resource>> call =
      stub.PrepareUnaryCall(&context,
                            "/velnor.api.v1.ResourceService/CreateResource",
                            encoded, &queue);
  v1::Resource resource;
  grpc::Status status(grpc::StatusCode::INTERNAL, "call not started");
  void* tag = nullptr;
  bool ok = false;
  if (call) {
    call->StartCall();
    call->Finish(&resource, &status, &queue);
    queue.Next(&tag, &ok);  // The one event: the call has finished.
  }
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  if (!status.ok()) return std::unexpected(std::move(status));
  return resource;
}

}  // namespace tarnwick::apiclient
