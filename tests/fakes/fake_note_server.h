// FakeNoteServer is a note server for tests, benchmarks and the sandbox: a
// real gRPC server on 127.0.0.1 that answers AuthService.GetAuthStatus and
// MemoService.CreateMemo from a fixed table of access tokens, keeps the
// memos it creates, and records every call. It also answers MemoService's
// CreateMemoComment (NOT_FOUND for a memo it never made or deleted),
// UpdateMemo, SetMemoResources and DeleteMemo, and, for attachments,
// ResourceService.CreateResource and DeleteResource. A fault hook may fail
// any call but GetAuthStatus. It can be stopped and started
// again on the same port to play a server that goes away.
//
// Thread-safe.

#ifndef TARNWICK_TESTS_FAKES_FAKE_NOTE_SERVER_H_
#define TARNWICK_TESTS_FAKES_FAKE_NOTE_SERVER_H_

#include <grpcpp/server.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "error/error.h"

namespace tarnwick::fakes {

class FakeNoteServer {
 public:
  // One call as the server received it.
  struct Call {
    std::string method;  // "/velnor.api.v1.MemoService/CreateMemo"
    std::multimap<std::string, std::string> metadata;  // gRPC's own left out
    std::string request;  // the request message, serialized
    // CreateMemo, UpdateMemo, CreateMemoComment: the memo's content.
    std::string content;
    // CreateMemo, UpdateMemo, CreateMemoComment: name answered on success.
    std::string memo;
    std::string parent;    // CreateMemoComment: the memo commented on
    std::string resource;  // CreateResource: the name answered, likewise
    std::string peer;      // the client's address, "ipv4:127.0.0.1:<port>"
    // UpdateMemo: the paths of its update mask.
    std::vector<std::string> update_mask;
  };

  // A hook that may fail a call (other than GetAuthStatus) with a status in
  // place of the fake's answer, or return nothing to let the fake answer.
  using FaultHook = std::function<std::optional<grpc::Status>(const Call&)>;

  // Starts serving with `tokens`, access token to user nickname.
  // It takes requests of up to `max_request` bytes: room for a file of the
  // Bot API's largest size and the request around it, by default.
  static Result<std::unique_ptr<FakeNoteServer>> Start(
      std::map<std::string, std::string> tokens, int max_request = 32 << 20);
  ~FakeNoteServer();

  // "127.0.0.1:<port>", the value for SERVER_ADDR.
  std::string address() const;

  // Stops serving: calls in progress are answered, later calls fail as for
  // an unreachable server. The port stays the server's, bound but not
  // listening, so that no other server started meanwhile takes it.
  void Stop();
  // Serves again on the same port.
  Result<void> Restart();

  // The calls received so far, in order.
  std::vector<Call> calls() const;
  // Waits until at least `n` calls arrived or `limit` passed.
  bool WaitForCalls(size_t n, std::chrono::milliseconds limit);
  // The calls received so far, which are then forgotten, so that a long run
  // keeps no history; calls() and WaitForCalls count from here on.
  std::vector<Call> TakeCalls();

  void SetFaultHook(FaultHook hook);

  // Deletes the memo `name`, as someone using the server might.
  void DropMemo(const std::string& name);

 private:
  class Services;

  // Records a call.
  void Record(Call call);
  // The nickname for an "authorization" value, or nothing.
  std::optional<std::string> UserOf(std::string_view authorization) const;
  // The next memo name, "memos/<n>".
  std::string NextMemoName();
  // Whether the memo `name` was made and is not deleted.
  bool HasMemo(const std::string& name) const;
  // The next resource name, "resources/<n>".
  std::string NextResourceName();
  // The hook's status for `call`, if it fails it.
  std::optional<grpc::Status> Fault(const Call& call) const;
  explicit FakeNoteServer(std::map<std::string, std::string> tokens);
  Result<void> Serve(const std::string& address);

  const std::map<std::string, std::string> tokens_;
  int max_request_ = 0;
  std::unique_ptr<Services> services_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  // While stopped: a socket bound to the port, refusing connections.
  int port_holder_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
  int next_memo_ = 0;
  std::set<std::string> deleted_;  // memo names
  int next_resource_ = 0;
  FaultHook fault_;
};

}  // namespace tarnwick::fakes

#endif  // TARNWICK_TESTS_FAKES_FAKE_NOTE_SERVER_H_
