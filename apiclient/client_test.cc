// The clients against a real gRPC server on loopback. The server is generic:
// it sees each call as its method path, metadata and raw request bytes, and
// answers with raw bytes and a status, so the tests observe exactly what the
// clients put on the wire.

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/auth_service_client.h"
#include "apiclient/call_context.h"
#include "apiclient/memo_service_client.h"
#include "apiclient/resource_service_client.h"
#include "apiclient/status_text.h"
#include "apiclient/user_service_client.h"

namespace tarnwick::apiclient {
namespace {

namespace v1 = ::velnor::api::v1;

// Turns two hex digits at a time into one byte, so "0a03" gives the bytes 0x0a and 0x03. An odd
// last digit is dropped by the loop's bound, and std::stoi throws on a pair that does not start as
// a number.
std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// What the server saw of one call.
struct SeenCall {
  std::string method;
  // A multimap, because gRPC metadata may hold several entries under one key.
  std::multimap<std::string, std::string> metadata;
  std::string request;
  bool has_deadline = false;
};

// A note server that records every call and answers each with the same
// bytes and status. Thread-safe.
class RecordingServer : public grpc::CallbackGenericService {
 public:
  // Sets the reply for calls recorded from now on. Both values change under one lock, so a call
  // cannot pair the bytes of one Answer with the status of another.
  void Answer(std::string reply, grpc::Status status) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
    status_ = std::move(status);
  }

  // From now on, each call is recorded and then never answered: it ends
  // only when the client cancels it.
  void Hold() {
    // Nothing sets the flag back, so a held server stays held for the rest of its test.
    std::lock_guard lock(mu_);
    hold_ = true;
  }

  // Returns a copy taken under the lock, which the test can read while gRPC's threads go on
  // recording. An answered call is already in it when the client returns, since Record runs before
  // the reply is written.
  std::vector<SeenCall> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // gRPC asks for one reactor per incoming call, whatever its method path. The reactor belongs to
  // itself from here on and is deleted in its own OnDone.
  grpc::ServerGenericBidiReactor* CreateReactor(
      grpc::GenericCallbackServerContext* context) override {
    return new Reactor(context, this);
  }

 private:
  // Serves one call: reads the single request message, has the server record it, then writes the
  // reply and the status together. The buffers are members because gRPC still uses them after the
  // method that started the read or write has returned.
  class Reactor : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(grpc::GenericCallbackServerContext* context,
            RecordingServer* server)
        : context_(context), server_(server) {
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      // A read that is not ok brought no message, so there is nothing to record and the call does
      // not show up in Calls().
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      bool hold = false;
      grpc::Status status =
          server_->Record(*context_, request_, &reply_, &hold);
      // The reply bytes are sent even when the status is an error, which the failed-call test
      // relies on. A held call starts no write here and stays open until OnCancel finishes it.
      if (!hold) StartWriteAndFinish(&reply_, grpc::WriteOptions(), status);
    }

    void OnCancel() override {
      Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled"));
    }

    // OnDone is the last callback gRPC makes on a reactor, so nothing touches the object
    // afterwards.
    void OnDone() override { delete this; }

   private:
    grpc::GenericCallbackServerContext* context_;
    RecordingServer* server_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer reply_;
  };

  // Copies the call into a SeenCall before taking the lock, then stores it and picks up the
  // current hold flag, reply and status in one locked step.
  grpc::Status Record(const grpc::GenericCallbackServerContext& context,
                      const grpc::ByteBuffer& request, grpc::ByteBuffer* reply,
                      bool* hold) {
    SeenCall call;
    call.method = context.method();
    // The keys and values are views into the context without a terminating zero, so they are
    // copied by pointer and size.
    for (const auto& [key, value] : context.client_metadata()) {
      call.metadata.emplace(std::string(key.data(), key.size()),
                            std::string(value.data(), value.size()));
    }
    // A message may arrive split over several slices; they are joined in order to get the request
    // bytes back.
    std::vector<grpc::Slice> slices;
    if (request.Dump(&slices).ok()) {
      for (const grpc::Slice& slice : slices) {
        call.request.append(reinterpret_cast<const char*>(slice.begin()),
                            slice.size());
      }
    }
    // gRPC reports a call without a deadline as one at the largest time point.
    call.has_deadline =
        context.deadline() != std::chrono::system_clock::time_point::max();

    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    *hold = hold_;
    // The slice takes its own copy of the bytes, so a later Answer can replace reply_ while this
    // reply is still being sent.
    grpc::Slice bytes(reply_);
    *reply = grpc::ByteBuffer(&bytes, 1);
    return status_;
  }

  // Guards the four members below, which the test's thread and gRPC's threads share.
  std::mutex mu_;
  std::string reply_;
  grpc::Status status_;
  bool hold_ = false;
  std::vector<SeenCall> calls_;
};

// Gives each test its own server and channel on loopback, so the recorded calls start out empty.
class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                             &port);
    // A port of its own: with SO_REUSEPORT, gRPC's default, the kernel may
    // give port 0 one that a server of another test holds too.
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    // With no other service registered, the generic one receives the calls of all four clients.
    // The builder takes a bare pointer, so server_ must outlive running_.
    builder.RegisterCallbackGenericService(&server_);
    running_ = builder.BuildAndStart();
    ASSERT_NE(running_, nullptr);
    // The port is filled in by BuildAndStart, and stays 0 if the address could not be bound.
    ASSERT_GT(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // gtest runs TearDown even after a failed assertion in SetUp, when running_ may be null.
    // Shutdown without a deadline waits for open calls, so a test that holds calls must have them
    // cancelled by then.
    if (running_) running_->Shutdown();
  }

  // The only call the server saw.
  SeenCall OnlyCall() {
    std::vector<SeenCall> calls = server_.Calls();
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? SeenCall() : calls.front();
  }

  // Declared before running_, and so destroyed after the gRPC server that points to it.
  RecordingServer server_;
  std::unique_ptr<grpc::Server> running_;
  std::shared_ptr<grpc::Channel> channel_;
};

// In the reply, 0a is field 1 with a length (1 * 8 + 2), 07 the length of "users/1"; 32 is field 6
// (6 * 8 + 2 = 50), 05 the length of "alice".
TEST_F(ClientTest, GetAuthStatusSendsAnEmptyRequestWithTheCallersMetadata) {
  // A User: name "users/1" (field 1), nickname "alice" (field 6).
  server_.Answer(Unhex("0a0775736572732f31"
                       "3205616c696365"),
                 grpc::Status::OK);
  AuthServiceClient client = NewAuthServiceClient(channel_);
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer tok-1");
  context.AddMetadata("x-request-id", "42");

  CallResult<v1::User> user =
      client.GetAuthStatus(context, v1::GetAuthStatusRequest());

  ASSERT_TRUE(user.has_value()) << StatusText(user.error());
  EXPECT_EQ(user->name(), "users/1");
  EXPECT_EQ(user->nickname(), "alice");
  SeenCall call = OnlyCall();
  EXPECT_EQ(call.method, "/velnor.api.v1.AuthService/GetAuthStatus");
  EXPECT_EQ(call.request, "");
  EXPECT_FALSE(call.has_deadline);
  std::multimap<std::string, std::string> from_caller;
  // gRPC adds the user-agent entry itself. With it left out, the exact comparison below also fails
  // on an entry that the client adds on its own.
  for (const auto& [key, value] : call.metadata) {
    if (key != "user-agent") from_caller.emplace(key, value);
  }
  EXPECT_EQ(from_caller, (std::multimap<std::string, std::string>{
                             {"authorization", "Bearer tok-1"},
                             {"x-request-id", "42"},
                         }));
}

TEST_F(ClientTest, CreateMemoSendsTheRequestAndReturnsTheMemo) {
  server_.Answer(Unhex("0a076d656d6f732f37"), grpc::Status::OK);
  MemoServiceClient client = NewMemoServiceClient(channel_);
  grpc::ClientContext context;
  context.AddMetadata("authorization", "Bearer tok-2");
  // An hour is far longer than the call takes; the test checks just that a deadline reaches the
  // server.
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::hours(1));
  v1::CreateMemoRequest request;
  request.set_content("abc");

  CallResult<v1::Memo> memo = client.CreateMemo(context, request);

  ASSERT_TRUE(memo.has_value()) << StatusText(memo.error());
  EXPECT_EQ(memo->name(), "memos/7");
  SeenCall call = OnlyCall();
  EXPECT_EQ(call.method, "/velnor.api.v1.MemoService/CreateMemo");
  // Field 1, length 3, "abc": fields left unset take no bytes on the wire.
  EXPECT_EQ(call.request, Unhex("0a03616263"));
  EXPECT_TRUE(call.has_deadline);
  EXPECT_EQ(call.metadata.find("authorization")->second, "Bearer tok-2");
}

TEST_F(ClientTest, AFailedCallReturnsTheStatusAndNoMessage) {
  // The server writes a whole Memo and then fails the call.
  server_.Answer(
      Unhex("0a076d656d6f732f37"),
      grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token is invalid"));
  MemoServiceClient client = NewMemoServiceClient(channel_);
  grpc::ClientContext context;
  v1::CreateMemoRequest request;
  request.set_content("abc");

  // These reply bytes decode as a Memo in the test above, so here the status alone withholds the
  // message.
  CallResult<v1::Memo> memo = client.CreateMemo(context, request);

  ASSERT_FALSE(memo.has_value());
  EXPECT_EQ(memo.error().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(memo.error().error_message(), "token is invalid");
  EXPECT_EQ(StatusText(memo.error()),
            "rpc error: code = Unauthenticated desc = token is invalid");
}

TEST_F(ClientTest, AnUndecodableReplyFailsTheCall) {
  // In protobuf's encoding, 0xff announces a further byte of the field tag, and none follows, so
  // parsing fails.
  server_.Answer("\xff", grpc::Status::OK);
  AuthServiceClient client = NewAuthServiceClient(channel_);
  grpc::ClientContext context;

  CallResult<v1::User> user =
      client.GetAuthStatus(context, v1::GetAuthStatusRequest());

  ASSERT_FALSE(user.has_value());
  // The server sent OK, so the error arises on the client's side; which code it carries is left
  // open.
  EXPECT_NE(user.error().error_code(), grpc::StatusCode::OK);
}

TEST_F(ClientTest, OperationsUseTheirOwnMethodPathAndResponseType) {
  // An HttpBody: content_type "image/png" (field 1), data "P" (field 2).
  const std::string http_body = Unhex(
      "0a09696d6167652f706e67"
      "120150");
  AuthServiceClient auth = NewAuthServiceClient(channel_);
  UserServiceClient users = NewUserServiceClient(channel_);
  MemoServiceClient memos = NewMemoServiceClient(channel_);
  ResourceServiceClient resources = NewResourceServiceClient(channel_);

  struct Case {
    std::string method;
    std::string reply;
    // Reduces each operation, whatever its response type, to whether it succeeded, so that one
    // loop can run them all.
    std::function<bool(grpc::ClientContext&)> call;
  };
  const std::vector<Case> cases = {
      {"/velnor.api.v1.AuthService/SignInWithSSO", "",
       [&](grpc::ClientContext& c) {
         return auth.SignInWithSSO(c, {}).has_value();
       }},
      {"/velnor.api.v1.UserService/GetUserAvatarBinary", http_body,
       [&](grpc::ClientContext& c) {
         auto body = users.GetUserAvatarBinary(c, {});
         return body.has_value() && body->content_type() == "image/png" &&
                body->data() == "P";
       }},
      {"/velnor.api.v1.UserService/ListUserAccessTokens", "",
       [&](grpc::ClientContext& c) {
         return users.ListUserAccessTokens(c, {}).has_value();
       }},
      {"/velnor.api.v1.MemoService/DeleteMemoReaction", "",
       [&](grpc::ClientContext& c) {
         return memos.DeleteMemoReaction(c, {}).has_value();
       }},
      {"/velnor.api.v1.ResourceService/GetResourceBinary", http_body,
       [&](grpc::ClientContext& c) {
         auto body = resources.GetResourceBinary(c, {});
         return body.has_value() && body->content_type() == "image/png";
       }},
      {"/velnor.api.v1.ResourceService/SearchResources", "",
       [&](grpc::ClientContext& c) {
         return resources.SearchResources(c, {}).has_value();
       }},
  };
  for (const Case& c : cases) {
    server_.Answer(c.reply, grpc::Status::OK);
    // A ClientContext serves one call and cannot be reused, so each case makes its own.
    grpc::ClientContext context;
    EXPECT_TRUE(c.call(context)) << c.method;
  }
  std::vector<SeenCall> calls = server_.Calls();
  // ASSERT, since the loop below indexes calls by the positions in cases. The orders match because
  // each call blocks until it is answered.
  ASSERT_EQ(calls.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(calls[i].method, cases[i].method);
    EXPECT_EQ(calls[i].request, "") << cases[i].method;
  }
}

// A call to a server that never answers ends, cancelled, when the stop
// token of its context is requested: before the call or while it waits.
TEST_F(ClientTest, ACallContextEndsItsCallAtAStop) {
  server_.Hold();
  MemoServiceClient client = NewMemoServiceClient(channel_);
  // In the first round the stop is already requested when the CallContext is made, so its callback
  // cancels at once, before the call starts. In the second the cancel comes from the stopper
  // thread about 100 ms later.
  for (const bool stop_first : {true, false}) {
    std::stop_source stop;
    if (stop_first) stop.request_stop();
    // Runs in both rounds; in the first its request has no effect, as the stop was already
    // requested.
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop.request_stop();
    });
    CallContext context(stop.get_token());
    CallResult<v1::Memo> memo =
        client.CreateMemo(context.get(), v1::CreateMemoRequest());
    // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
    // that is still joinable ends the process.
    stopper.join();
    ASSERT_FALSE(memo.has_value()) << stop_first;
    EXPECT_EQ(memo.error().error_code(), grpc::StatusCode::CANCELLED)
        << StatusText(memo.error());
  }
}

}  // namespace
}  // namespace tarnwick::apiclient
