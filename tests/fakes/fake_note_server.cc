/*
 * Plays the note service over real gRPC: a handler copies the request into a Call, checks its
 * token, asks the fault hook where one applies, makes up the answer and appends the Call to a
 * shared log. The handlers sit in one object that reaches back into the FakeNoteServer, and since
 * gRPC may run them on several threads at once, the log, the counters and the hook are touched
 * under mu_. No memo text is stored for later; a counter and a set of deleted names decide which
 * memos exist. Stop and Serve pass the port between the gRPC server and a plain socket, so their
 * steps depend on their order.
 */
#include "tests/fakes/fake_note_server.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "api/v1/auth_service.grpc.pb.h"
#include "api/v1/memo_service.grpc.pb.h"
#include "api/v1/resource_service.grpc.pb.h"

namespace tarnwick::fakes {

namespace v1 = velnor::api::v1;

namespace {

// Copies everything out of the context and request, because both belong to gRPC and are gone once
// the handler returns, while the Call stays in the log. The fields that depend on the method are
// left empty for the handler to fill.
FakeNoteServer::Call Received(grpc::ServerContext& context, std::string method,
                              const google::protobuf::Message& request) {
  FakeNoteServer::Call call;
  call.method = std::move(method);
  // The metadata views are not null-terminated, so the strings are built from pointer and length.
  for (const auto& [k, v] : context.client_metadata()) {
    std::string key(k.data(), k.size());
    if (key == "user-agent" || key.starts_with("grpc-")) continue;
    call.metadata.emplace(std::move(key), std::string(v.data(), v.size()));
  }
  call.request = request.SerializeAsString();
  call.peer = context.peer();
  return call;
}

// A call without the header yields an empty value, which UserOf turns down like any other value
// that lacks the Bearer prefix.
std::string Authorization(const FakeNoteServer::Call& call) {
  auto it = call.metadata.find("authorization");
  return it == call.metadata.end() ? std::string() : it->second;
}

}  // namespace

// One object implements all three services, so a single reference to the server is enough.
// Handlers may run in parallel and therefore keep their working state in locals; what they share
// goes through the server's locking helpers. They record the call before returning, so a client
// that has its answer already finds the call in the log.
class FakeNoteServer::Services final : public v1::AuthService::Service,
                                       public v1::MemoService::Service,
                                       public v1::ResourceService::Service {
 public:
  explicit Services(FakeNoteServer& server) : server_(server) {}

  grpc::Status GetAuthStatus(grpc::ServerContext* context,
                             const v1::GetAuthStatusRequest* request,
                             v1::User* user) override {
    Call call = Received(*context, "/velnor.api.v1.AuthService/GetAuthStatus",
                         *request);
    // UserOf returns a copy of the nickname, so it stays valid after the call is moved into the
    // log.
    const std::optional<std::string> nickname =
        server_.UserOf(Authorization(call));
    server_.Record(std::move(call));
    if (!nickname) {
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "unauthenticated");
    }
    user->set_name("users/1");
    user->set_nickname(*nickname);
    return grpc::Status::OK;
  }

  grpc::Status CreateMemo(grpc::ServerContext* context,
                          const v1::CreateMemoRequest* request,
                          v1::Memo* memo) override {
    Call call =
        Received(*context, "/velnor.api.v1.MemoService/CreateMemo", *request);
    call.content = request->content();
    // The token is checked before the hook, so a hook never sees an unauthenticated call.
    if (!server_.UserOf(Authorization(call))) {
      server_.Record(std::move(call));
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                          "invalid access token");
    }
    if (std::optional<grpc::Status> failed = server_.Fault(call)) {
      server_.Record(std::move(call));
      return *failed;
    }
    // A name is drawn only once nothing can fail any more, so refused calls use up no number: a
    // refused first call followed by a good one still gives memos/1.
    call.memo = server_.NextMemoName();
    memo->set_name(call.memo);
    memo->set_content(request->content());
    server_.Record(std::move(call));
    return grpc::Status::OK;
  }

  grpc::Status UpdateMemo(grpc::ServerContext* context,
                          const v1::UpdateMemoRequest* request,
                          v1::Memo* memo) override {
    Call call =
        Received(*context, "/velnor.api.v1.MemoService/UpdateMemo", *request);
    // Content and mask are set before the check, so that a refused update shows in the log what it
    // tried to change.
    call.content = request->memo().content();
    call.update_mask.assign(request->update_mask().paths().begin(),
                            request->update_mask().paths().end());
    if (std::optional<grpc::Status> failed = Check(call, /*record=*/false)) {
      server_.Record(std::move(call));
      return *failed;
    }
    // The memo's existence is not checked: an update of memos/7 succeeds on a server that has made
    // no memo. The mask is only recorded, and the answer is the request's memo as it came,
    // whatever paths the mask names.
    call.memo = request->memo().name();
    *memo = request->memo();
    server_.Record(std::move(call));
    return grpc::Status::OK;
  }

  grpc::Status CreateMemoComment(grpc::ServerContext* context,
                                 const v1::CreateMemoCommentRequest* request,
                                 v1::Memo* memo) override {
    Call call = Received(
        *context, "/velnor.api.v1.MemoService/CreateMemoComment", *request);
    call.content = request->comment().content();
    call.parent = request->name();
    if (std::optional<grpc::Status> failed = Check(call, /*record=*/false)) {
      server_.Record(std::move(call));
      return *failed;
    }
    // Asked after the token and the hook, so a hook's status takes precedence over NOT_FOUND.
    if (!server_.HasMemo(call.parent)) {
      server_.Record(std::move(call));
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "memo not found");
    }
    // Comments are memos and draw from the same counter: a comment on memos/1, made next, becomes
    // memos/2 and can be commented on in turn.
    call.memo = server_.NextMemoName();
    memo->set_name(call.memo);
    memo->set_content(call.content);
    server_.Record(std::move(call));
    return grpc::Status::OK;
  }

  grpc::Status DeleteMemo(grpc::ServerContext* context,
                          const v1::DeleteMemoRequest* request,
                          google::protobuf::Empty*) override {
    Call call =
        Received(*context, "/velnor.api.v1.MemoService/DeleteMemo", *request);
    if (std::optional<grpc::Status> failed = Check(call)) return *failed;
    // Check has moved the call into the log, so the name must come from the request.
    server_.DropMemo(request->name());
    return grpc::Status::OK;
  }

  grpc::Status SetMemoResources(grpc::ServerContext* context,
                                const v1::SetMemoResourcesRequest* request,
                                google::protobuf::Empty*) override {
    Call call = Received(
        *context, "/velnor.api.v1.MemoService/SetMemoResources", *request);
    if (std::optional<grpc::Status> failed = Check(call)) return *failed;
    return grpc::Status::OK;
  }

  grpc::Status CreateResource(grpc::ServerContext* context,
                              const v1::CreateResourceRequest* request,
                              v1::Resource* resource) override {
    Call call = Received(
        *context, "/velnor.api.v1.ResourceService/CreateResource", *request);
    // Recording is put off because the Call still lacks the resource name, which exists only on
    // success.
    if (std::optional<grpc::Status> failed = Check(call, /*record=*/false)) {
      server_.Record(std::move(call));
      return *failed;
    }
    call.resource = server_.NextResourceName();
    *resource = request->resource();
    // The answer describes the resource without sending the uploaded bytes back; they remain in
    // the serialized request of the Call.
    resource->clear_content();
    resource->set_name(call.resource);
    server_.Record(std::move(call));
    return grpc::Status::OK;
  }

  grpc::Status DeleteResource(grpc::ServerContext* context,
                              const v1::DeleteResourceRequest* request,
                              google::protobuf::Empty*) override {
    Call call = Received(
        *context, "/velnor.api.v1.ResourceService/DeleteResource", *request);
    if (std::optional<grpc::Status> failed = Check(call)) return *failed;
    return grpc::Status::OK;
  }

 private:
  // The status that fails `call` (a bad token or the fault hook), or
  // nothing. The call is recorded unless `record` is false.
  std::optional<grpc::Status> Check(Call& call, bool record = true) {
    // With record true the call is moved from and must not be read afterwards. Handlers that add a
    // name on success pass false and record the call themselves on both paths.
    std::optional<grpc::Status> failed;
    if (!server_.UserOf(Authorization(call))) {
      failed = grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                            "invalid access token");
    } else {
      failed = server_.Fault(call);
    }
    if (record) server_.Record(std::move(call));
    return failed;
  }

  FakeNoteServer& server_;
};

// Services gets a reference to an object whose later members, such as mu_, are not constructed
// yet. That works because its constructor only binds the reference, and no handler runs before
// Serve.
FakeNoteServer::FakeNoteServer(std::map<std::string, std::string> tokens)
    : tokens_(std::move(tokens)),
      services_(std::make_unique<Services>(*this)) {}

FakeNoteServer::~FakeNoteServer() {
  // Must come first: it ends the handlers while the mutex and the log they use still exist, and it
  // may open the port holder that the next line closes.
  Stop();
  if (port_holder_ >= 0) close(port_holder_);
}

Result<std::unique_ptr<FakeNoteServer>> FakeNoteServer::Start(
    std::map<std::string, std::string> tokens, int max_request) {
  std::unique_ptr<FakeNoteServer> server(new FakeNoteServer(std::move(tokens)));
  // Set before Serve, which hands the limit to the builder; it stays in the object so that Restart
  // applies the same one.
  server->max_request_ = max_request;
  if (Result<void> r = server->Serve("127.0.0.1:0"); !r) return Fail(r.error());
  return server;
}

Result<void> FakeNoteServer::Serve(const std::string& address) {
  grpc::ServerBuilder builder;
  // gRPC writes the bound port here during BuildAndStart, not at AddListeningPort, and leaves 0 if
  // binding failed. The variable must therefore live until the server is built.
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  // A port of its own: with SO_REUSEPORT, gRPC's default, the kernel may
  // give port 0 one that a server of another test holds too.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Each generated service class has its own grpc::Service base, so the cast is needed to say
  // which of the three is registered.
  builder.RegisterService(
      static_cast<v1::AuthService::Service*>(services_.get()));
  builder.RegisterService(
      static_cast<v1::MemoService::Service*>(services_.get()));
  builder.RegisterService(
      static_cast<v1::ResourceService::Service*>(services_.get()));
  builder.SetMaxReceiveMessageSize(max_request_);
  // After a Stop the holder still occupies the port and would make gRPC's own bind fail, so it is
  // released just before the server is built.
  if (port_holder_ >= 0) {
    close(port_holder_);
    port_holder_ = -1;
  }
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0)
    return Fail("fake note server: cannot listen on " + address);
  port_ = port;
  return {};
}

std::string FakeNoteServer::address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void FakeNoteServer::Stop() {
  // Makes a second Stop harmless, which the destructor and Restart rely on when the server is
  // already stopped.
  if (!server_) return;
  // Calls already in a handler are answered (within a second), so that a
  // memo made just before the stop is not reported to its client as a
  // failure; later calls fail.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server_->Wait();
  // Destroyed before the holder is bound, so that the listening socket no longer occupies the
  // port.
  server_.reset();
  // A port given up would be the kernel's to hand to a server of another
  // test, which the client would then reach.
  port_holder_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // The connections the server had may linger in TIME_WAIT on the port.
  const int on = 1;
  // A holder that cannot be bound is dropped again; -1 tells Serve and the destructor that there
  // is nothing to close.
  if (port_holder_ >= 0 &&
      setsockopt(port_holder_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      bind(port_holder_, reinterpret_cast<const sockaddr*>(&addr),
           sizeof addr) != 0) {
    close(port_holder_);
    port_holder_ = -1;
  }
}

Result<void> FakeNoteServer::Restart() {
  Stop();
  // port_ keeps its value through Stop, so address() still names the old port and Serve asks for
  // exactly that one instead of port 0.
  return Serve(address());
}

// Appends under the lock and wakes WaitForCalls. The call should be complete by now, since the log
// is handed out as it stands.
void FakeNoteServer::Record(Call call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

std::vector<FakeNoteServer::Call> FakeNoteServer::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<FakeNoteServer::Call> FakeNoteServer::TakeCalls() {
  std::lock_guard lock(mu_);
  // Copying out and emptying happen under one lock, so a call arriving meanwhile lands either in
  // this batch or in the next, never in neither.
  return std::exchange(calls_, {});
}

// Returns true at once if enough calls are already logged, and false if the time runs out first.
bool FakeNoteServer::WaitForCalls(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
}

// Reads tokens_ without the lock, which is possible because the map is const. The prefix is
// matched exactly, with its case and one space: "Bearer tok-alice" looks up tok-alice.
std::optional<std::string> FakeNoteServer::UserOf(
    std::string_view authorization) const {
  if (!authorization.starts_with("Bearer ")) return std::nullopt;
  auto it = tokens_.find(std::string(authorization.substr(7)));
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

std::string FakeNoteServer::NextMemoName() {
  std::lock_guard lock(mu_);
  return "memos/" + std::to_string(++next_memo_);
}

// Nothing lists the memos made; names are numbered from 1 without gaps, so a name exists if its
// number is at most next_memo_. With next_memo_ at 3, memos/3 passes, while memos/4, memos/0 and
// memos/03 do not. Fewer than ten digits keeps std::stoi within int, and the empty test must
// precede the look at the first digit.
bool FakeNoteServer::HasMemo(const std::string& name) const {
  std::lock_guard lock(mu_);
  if (!name.starts_with("memos/") || deleted_.contains(name)) return false;
  const std::string number = name.substr(6);
  return !number.empty() && number.size() < 10 &&
         number.find_first_not_of("0123456789") == std::string::npos &&
         number[0] != '0' && std::stoi(number) <= next_memo_;
}

void FakeNoteServer::DropMemo(const std::string& name) {
  std::lock_guard lock(mu_);
  // The number is not given out again, so a deleted name stays deleted; deleting it twice changes
  // nothing.
  deleted_.insert(name);
}

std::string FakeNoteServer::NextResourceName() {
  std::lock_guard lock(mu_);
  return "resources/" + std::to_string(++next_resource_);
}

void FakeNoteServer::SetFaultHook(FaultHook hook) {
  std::lock_guard lock(mu_);
  fault_ = std::move(hook);
}

std::optional<grpc::Status> FakeNoteServer::Fault(const Call& call) const {
  // The hook is copied and run without the lock, so it may block or call the server's own methods,
  // such as calls() or DropMemo, without deadlock.
  FaultHook hook;
  {
    std::lock_guard lock(mu_);
    hook = fault_;
  }
  return hook ? hook(call) : std::nullopt;
}

}  // namespace tarnwick::fakes
