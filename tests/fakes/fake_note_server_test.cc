/*
 * Tests the note server fake through a real gRPC client over loopback. The fixture gives each test
 * a new server that knows one token, and a stub connected to it; Update sends an UpdateMemo, and
 * the tests then compare the answer with what the server logged. One test covers the port kept
 * across a stop and restart, the others what a successful and a failed update leave in the log.
 */
#include "tests/fakes/fake_note_server.h"

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/v1/memo_service.grpc.pb.h"

namespace tarnwick::fakes {
namespace {

namespace v1 = velnor::api::v1;

constexpr char kUpdateMemo[] = "/velnor.api.v1.MemoService/UpdateMemo";

// The server is new for each test, so its log starts empty and the tests can expect exact call
// counts.
class FakeNoteServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<FakeNoteServer>> server =
        FakeNoteServer::Start({{"tok-alice", "alice"}});
    // A failed assertion here keeps the test body from running, so the tests may use server_ and
    // stub_ unchecked.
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
    // A ClientContext serves one call only, so each update makes its own. The deadline turns a
    // server that does not answer into a failed status instead of a hanging test.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(10));
    context.AddMetadata("authorization", "Bearer " + token);
    return stub_->UpdateMemo(&context, request, memo);
  }

  std::unique_ptr<FakeNoteServer> server_;
  std::unique_ptr<v1::MemoService::Stub> stub_;
};

// Stopped after a call, the server keeps its port, so that no server of
// another test can take it and answer this test's client; it serves on it
// again once restarted.
TEST_F(FakeNoteServerTest, AStoppedServerKeepsItsPort) {
  v1::Memo memo;
  // Its result does not matter; it puts a real connection on the port, which may linger there
  // after the stop and must not keep Stop from binding its holder.
  Update("tok-alice", "memos/1", "x", {"content"}, &memo);
  server_->Stop();
  const std::string address = server_->address();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(
      static_cast<uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  // Without SO_REUSEADDR a bind to a port that another socket holds fails, so success here would
  // mean the port had been given up.
  EXPECT_NE(bind(taken, reinterpret_cast<const sockaddr*>(&addr), sizeof addr),
            0);
  close(taken);
  // Nor does the kernel hand it to a server that asks for any port, as
  // gRPC's do (with SO_REUSEADDR), however often one asks.
  for (int i = 0; i < 30000; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Same loopback address, but port 0, so the kernel chooses; getsockname then tells which port
    // it chose.
    sockaddr_in any = addr;
    any.sin_port = 0;
    socklen_t size = sizeof any;
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&any), &size), 0);
    // Closed before the comparison, so neither a failure nor the many rounds pile up descriptors.
    close(fd);
    ASSERT_NE(any.sin_port, addr.sin_port) << "after " << i << " tries";
  }
  // Already stopped, so this only has to trade the holder for a listening server on the same port.
  ASSERT_TRUE(server_->Restart());
  EXPECT_EQ(server_->address(), address);
}

// The new server has made no memo, yet memos/7 is accepted, because UpdateMemo does not look the
// name up.
TEST_F(FakeNoteServerTest, UpdateMemoRecordsTheRequestAndAnswersTheMemo) {
  v1::Memo memo;
  const grpc::Status status =
      Update("tok-alice", "memos/7", "fixed *typo*", {"content"}, &memo);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(memo.name(), "memos/7");
  EXPECT_EQ(memo.content(), "fixed *typo*");
  // Can be read without waiting, because the handler records the call before it answers.
  const std::vector<FakeNoteServer::Call> calls = server_->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, kUpdateMemo);
  EXPECT_EQ(calls[0].memo, "memos/7");
  EXPECT_EQ(calls[0].content, "fixed *typo*");
  EXPECT_EQ(calls[0].update_mask, std::vector<std::string>{"content"});
  v1::UpdateMemoRequest request;
  // Parses the logged bytes again to show that the whole request was kept, not just the fields
  // copied out of it.
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  EXPECT_EQ(request.memo().name(), "memos/7");
}

TEST_F(FakeNoteServerTest, FailedUpdateMemoIsRecordedWithoutAName) {
  server_->SetFaultHook(
      [](const FakeNoteServer::Call& call) -> std::optional<grpc::Status> {
        // Only the second case carries this content. The first would pass the hook, so its failure
        // can come from the token alone.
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
    // Takes the calls instead of reading them, so that the next case again finds exactly one.
    std::vector<FakeNoteServer::Call> calls = server_->TakeCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, kUpdateMemo);
    // The name is filled in only after the checks pass, so an empty one marks a failed update,
    // while content and mask are logged either way.
    EXPECT_EQ(calls[0].memo, "");
    EXPECT_EQ(calls[0].content, c.content);
    EXPECT_EQ(calls[0].update_mask,
              (std::vector<std::string>{"content", "pinned"}));
  }
}

}  // namespace
}  // namespace tarnwick::fakes
