/*
 * Checks the hand-made request encoding at two levels. The encoding tests dump the ByteBuffer and
 * compare its bytes with protobuf's own serialization, then look at its slice boundaries and
 * memory addresses. The end-to-end test sends a large content through ResourceServiceClient to an
 * in-process server on the loopback address and reads back what Recorder kept. Server threads fill
 * Recorder while the test thread reads it, so both sides hold its mutex.
 */
#include "apiclient/resource_upload.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "api/v1/resource_service.grpc.pb.h"
#include "apiclient/resource_service_client.h"
#include "apiclient/status_text.h"

namespace tarnwick::apiclient {
namespace {

namespace v1 = ::velnor::api::v1;

// Joins the slices in order, so a comparison depends on the bytes alone and not on where the
// slices are split.
std::string Bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

// The hand-written encoding is byte for byte the library's encoding of the
// whole request, whichever fields are set around the content.
TEST(EncodeCreateResourceTest, MatchesTheLibrarysEncoding) {
  v1::Resource full;
  full.set_name("resources/1");
  full.set_uid("u");
  full.mutable_create_time()->set_seconds(5);
  full.set_filename("photo_AQAD.jpg");
  full.set_external_link("https://x");
  full.set_type("image/jpeg");
  full.set_size(300);
  full.set_memo("memos/7");
  // An explicitly set empty string: whether it is written depends on the field's presence rule,
  // and the encoder must agree with the library either way.
  v1::Resource empty_memo;
  empty_memo.set_memo("");
  v1::Resource only_name;
  only_name.set_filename("a.pdf");
  v1::Resource with_unknown = full;
  // The library writes unknown fields after the known ones. The encoder must therefore keep them
  // only in the part behind the content, or they would appear twice.
  with_unknown.GetReflection()
      ->MutableUnknownFields(&with_unknown)
      ->AddVarint(99, 1);

  // The sizes give length varints of different widths: 1 takes one byte, 300 two and 1 << 20
  // three. Empty content leaves the field out.
  const std::string big(300, '\xff');
  const std::string contents[] = {"", "x", big, std::string(1 << 20, 'z')};
  // The flag separates an absent resource from a present but empty one: without content the first
  // encodes to nothing, the second to the bytes 0x0A 0x00.
  std::vector<std::pair<bool, v1::Resource>> resources = {
      {false, v1::Resource()}, {true, v1::Resource()}, {true, full},
      {true, empty_memo},      {true, only_name},      {true, with_unknown}};
  for (const auto& [set, resource] : resources) {
    for (const std::string& content : contents) {
      v1::CreateResourceRequest request;
      if (set) *request.mutable_resource() = resource;
      v1::CreateResourceRequest whole = request;
      // mutable_resource() creates the resource, so calling it for empty content would turn the
      // absent case into a present one.
      if (!content.empty()) whole.mutable_resource()->set_content(content);
      EXPECT_EQ(Bytes(EncodeCreateResource(request, ContentSlice(content))),
                whole.SerializeAsString())
          << resource.DebugString() << " content " << content.size();
    }
  }
}

// The content is not copied: the buffer's slice is the string's own memory.
TEST(EncodeCreateResourceTest, ContentIsOneSliceOfTheStringsOwnBytes) {
  std::string content(1 << 20, 'c');
  // Taken before the move. The string is far too long for a small-string buffer, so moving it
  // hands over the heap block and the address stays the same.
  const char* data = content.data();
  v1::CreateResourceRequest request;
  request.mutable_resource()->set_filename("f");
  const grpc::ByteBuffer buffer =
      EncodeCreateResource(request, ContentSlice(std::move(content)));
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(buffer.Dump(&slices).ok());
  // One slice for everything up to the content's length, one for the content; no field follows it,
  // so there is no tail slice.
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(reinterpret_cast<const char*>(slices[1].begin()), data);
  EXPECT_EQ(slices[1].size(), size_t{1} << 20);
}

// A ResourceService that keeps the requests it gets and answers each with a
// resource named after it, or with the status it was told to fail with.
class Recorder final : public v1::ResourceService::Service {
 public:
  grpc::Status CreateResource(grpc::ServerContext* context,
                              const v1::CreateResourceRequest* request,
                              v1::Resource* resource) override {
    std::lock_guard lock(mu_);
    // Stored before `fail` is looked at, so a refused call is recorded and counted too.
    requests.push_back(*request);
    auto auth = context->client_metadata().find("authorization");
    authorization = auth == context->client_metadata().end()
                        ? ""
                        : std::string(auth->second.data(), auth->second.size());
    if (!fail.ok()) return fail;
    resource->set_name("resources/" + std::to_string(requests.size()));
    resource->set_filename(request->resource().filename());
    return grpc::Status::OK;
  }

  // Guards the fields below, which handlers use on gRPC's threads.
  std::mutex mu_;
  std::vector<v1::CreateResourceRequest> requests;
  std::string authorization;
  grpc::Status fail = grpc::Status::OK;
};

TEST(CreateResourceWithContentTest, TheServerGetsTheWholeRequest) {
  Recorder recorder;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 lets the system choose; BuildAndStart stores the chosen number in `port`, so the
  // channel's address can be formed only after it.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  // A port of its own: with SO_REUSEPORT, gRPC's default, the kernel may
  // give port 0 one that a server of another test holds too.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // gRPC accepts 4 MiB per received message by default, which would refuse the 20 MiB sent here.
  builder.SetMaxReceiveMessageSize(64 << 20);
  builder.RegisterService(&recorder);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ResourceServiceClient client(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  v1::CreateResourceRequest request;
  request.mutable_resource()->set_filename("voice_AgAD.oga");
  request.mutable_resource()->set_type("audio/ogg");
  request.mutable_resource()->set_memo("memos/3");
  std::string content(20 << 20, '\0');
  // Marks each 4 KiB block with its index modulo 256, so that swapped neighbouring blocks would
  // show.
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = char(i >> 12);
  const std::string want = content;
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer t");
  CallResult<v1::Resource> created =
      client.CreateResource(context, request, ContentSlice(std::move(content)));
  ASSERT_TRUE(created) << StatusText(created.error());
  EXPECT_EQ(created->name(), "resources/1");
  {
    std::lock_guard lock(recorder.mu_);
    ASSERT_EQ(recorder.requests.size(), 1u);
    EXPECT_EQ(recorder.requests[0].resource().filename(), "voice_AgAD.oga");
    EXPECT_EQ(recorder.requests[0].resource().type(), "audio/ogg");
    EXPECT_EQ(recorder.requests[0].resource().memo(), "memos/3");
    // A plain comparison keeps a failure from printing two 20 MiB strings.
    EXPECT_TRUE(recorder.requests[0].resource().content() == want);
    EXPECT_EQ(recorder.authorization, "Bearer t");
    recorder.fail = grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no");
  }
  // A ClientContext serves one call only, so the second call needs a new one.
  grpc::ClientContext again;
  created = client.CreateResource(again, request, ContentSlice("x"));
  ASSERT_FALSE(created);
  EXPECT_EQ(StatusText(created.error()),
            "rpc error: code = PermissionDenied desc = no");
  server->Shutdown();
}

}  // namespace
}  // namespace tarnwick::apiclient
