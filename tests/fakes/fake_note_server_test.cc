/*
 * Tests UpdateMemo of the fake note server over a real gRPC channel. The fixture starts a server
 * that knows one token and connects a stub to it, and Update sends one request under a chosen
 * token. The tests then compare two views of the same call: the status and memo the client got,
 * and the Call the server logged.
 */
#include "tests/fakes/fake_note_server.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/v1/memo_service.grpc.pb.h"

namespace tarnwick::fakes {
namespace {

namespace v1 = velnor::api::v1;

constexpr char kUpdateMemo[] = "/velnor.api.v1.MemoService/UpdateMemo";

class FakeNoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<FakeNoteServer>> server =
        FakeNoteServer::Start({{"tok-alice", "alice"}});
    // A fatal failure here keeps the test body from running, so nothing dereferences a server that
    // did not start.
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    stub_ = v1::MemoService::NewStub(grpc::CreateChannel(
        server_->address(), grpc::InsecureChannelCredentials()));
  }

  // UpdateMemo of `name` to `content` with the mask `paths`, as `token`.
  grpc::Status Update(const std::string& token, const std::string& name,
                      const std::string& content,
                      const std::vector<std::string>& paths, v1::Memo* memo) {
    v1::UpdateMemoRequest request;
    request.mutable_memo()->set_name(name);
    request.mutable_memo()->set_content(content);
    for (const std::string& path : paths) {
      request.mutable_update_mask()->add_paths(path);
    }
    grpc::ClientContext context;
    // The deadline turns a handler that hangs into a failed status instead of a stuck test run.
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(10));
    // gRPC metadata keys must be lowercase, and the server accepts the token only behind "Bearer
    // ".
    context.AddMetadata("authorization", "Bearer " + token);
    return stub_->UpdateMemo(&context, request, memo);
  }

  // Declared before the stub, so the stub is destroyed first and the server stops with no client
  // object left.
  std::unique_ptr<FakeNoteServer> server_;
  std::unique_ptr<v1::MemoService::Stub> stub_;
};

// No memo "memos/7" is created beforehand, because the fake answers with the memo it was sent.
TEST_F(FakeNoteServerTest, UpdateMemoRecordsTheRequestAndAnswersTheMemo) {
  v1::Memo memo;
  const grpc::Status status =
      Update("tok-alice", "memos/7", "fixed *typo*", {"content"}, &memo);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(memo.name(), "memos/7");
  EXPECT_EQ(memo.content(), "fixed *typo*");
  const std::vector<FakeNoteServer::Call> calls = server_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kUpdateMemo);
  EXPECT_EQ(calls[0].memo, "memos/7");
  EXPECT_EQ(calls[0].content, "fixed *typo*");
  EXPECT_EQ(calls[0].update_mask, std::vector<std::string>{"content"});
  // Parsing the logged bytes shows that the request was kept whole, not just the fields copied out
  // of it.
  v1::UpdateMemoRequest request;
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  EXPECT_EQ(request.memo().name(), "memos/7");
}

TEST_F(FakeNoteServerTest, FailedUpdateMemoIsRecordedWithoutAName) {
  server_->SetFaultHook(
      [](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        // Only the content "refused" triggers the hook. The unknown-token case sends "text", so
        // its status can come only from the token check.
        if (call.content != "refused") return std::nullopt;
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "memo not found");
      });
  const struct {
    std::string name;
    std::string token;
    std::string content;
    grpc::StatusCode code;
  } cases[] = {
      {"unknown token", "tok-mallory", "text",
       grpc::StatusCode::UNAUTHENTICATED},
      {"failed by the hook", "tok-alice", "refused",
       grpc::StatusCode::NOT_FOUND},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Memo memo;
    const grpc::Status status =
        Update(c.token, "memos/1", c.content, {"content", "pinned"}, &memo);
    EXPECT_EQ(status.error_code(), c.code);
    // Taking the calls empties the log for the next case. With calls() the second round would find
    // two entries and fail the size check below.
    std::vector<FakeNoteServer::Call> calls = server_->TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, kUpdateMemo);
    // The request did name "memos/1", so an empty name here shows that the field holds an answered
    // name and not the requested one.
    EXPECT_EQ(calls[0].memo, "");
    EXPECT_EQ(calls[0].content, c.content);
    EXPECT_EQ(calls[0].update_mask,
              (std::vector<std::string>{"content", "pinned"}));
  }
}

}  // namespace
}  // namespace tarnwick::fakes
