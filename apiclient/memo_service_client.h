// MemoServiceClient is the client of the note server's MemoService: memos and
// their tags, resources, relations, comments and reactions. It has one
// operation per RPC, in the schema's order, each one blocking unary call on the
// RPC's method path ("/velnor.api.v1.MemoService/<RPC>") through UnaryCall. The
// context argument carries the per-call options (deadline, metadata and the
// rest; see unary_call.h); the client adds none of its own. An operation
// returns a newly made response or the call's status, never both.
//
// Thread-safe: the client holds only a stub over the shared channel and keeps
// no state between calls; copies share the stub.

#ifndef TARNWICK_APICLIENT_MEMO_SERVICE_CLIENT_H_
#define TARNWICK_APICLIENT_MEMO_SERVICE_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>

#include "api/v1/memo_service.grpc.pb.h"
#include "api/v1/memo_service.pb.h"
#include "apiclient/unary_call.h"

namespace tarnwick::apiclient {

class MemoServiceClient {
 public:
  // A client whose calls travel over `channel`.
  explicit MemoServiceClient(
      const std::shared_ptr<grpc::ChannelInterface>& channel)
      : stub_(velnor::api::v1::MemoService::NewStub(channel)) {}

  // Creates a memo.
  CallResult<velnor::api::v1::Memo> CreateMemo(
      grpc::ClientContext& context,
      const velnor::api::v1::CreateMemoRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::CreateMemo,
                     context, request);
  }

  // Lists memos one page at a time.
  CallResult<velnor::api::v1::ListMemosResponse> ListMemos(
      grpc::ClientContext& context,
      const velnor::api::v1::ListMemosRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::ListMemos,
                     context, request);
  }

  // Returns the memos that match a filter.
  CallResult<velnor::api::v1::SearchMemosResponse> SearchMemos(
      grpc::ClientContext& context,
      const velnor::api::v1::SearchMemosRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::SearchMemos,
                     context, request);
  }

  // Returns one memo.
  CallResult<velnor::api::v1::Memo> GetMemo(
      grpc::ClientContext& context,
      const velnor::api::v1::GetMemoRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::GetMemo,
                     context, request);
  }

  // Changes the fields of a memo that the mask names.
  CallResult<velnor::api::v1::Memo> UpdateMemo(
      grpc::ClientContext& context,
      const velnor::api::v1::UpdateMemoRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::UpdateMemo,
                     context, request);
  }

  // Deletes a memo.
  CallResult<google::protobuf::Empty> DeleteMemo(
      grpc::ClientContext& context,
      const velnor::api::v1::DeleteMemoRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::DeleteMemo,
                     context, request);
  }

  // Exports the memos that match a filter.
  CallResult<velnor::api::v1::ExportMemosResponse> ExportMemos(
      grpc::ClientContext& context,
      const velnor::api::v1::ExportMemosRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::ExportMemos,
                     context, request);
  }

  // Counts the memos of each tag.
  CallResult<velnor::api::v1::ListMemoTagsResponse> ListMemoTags(
      grpc::ClientContext& context,
      const velnor::api::v1::ListMemoTagsRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::ListMemoTags,
                     context, request);
  }

  // Renames a tag.
  CallResult<google::protobuf::Empty> RenameMemoTag(
      grpc::ClientContext& context,
      const velnor::api::v1::RenameMemoTagRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::RenameMemoTag,
                     context, request);
  }

  // Deletes a tag, and on request the memos that carry it.
  CallResult<google::protobuf::Empty> DeleteMemoTag(
      grpc::ClientContext& context,
      const velnor::api::v1::DeleteMemoTagRequest& request) const {
    return UnaryCall(*stub_, &velnor::api::v1::MemoService::Stub::DeleteMemoTag,
                     context, request);
  }

  // Replaces the resources of a memo.
  CallResult<google::protobuf::Empty> SetMemoResources(
      grpc::ClientContext& context,
      const velnor::api::v1::SetMemoResourcesRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::SetMemoResources,
                     context, request);
  }

  // Lists the resources of a memo.
  CallResult<velnor::api::v1::ListMemoResourcesResponse> ListMemoResources(
      grpc::ClientContext& context,
      const velnor::api::v1::ListMemoResourcesRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::ListMemoResources,
                     context, request);
  }

  // Replaces the relations of a memo.
  CallResult<google::protobuf::Empty> SetMemoRelations(
      grpc::ClientContext& context,
      const velnor::api::v1::SetMemoRelationsRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::SetMemoRelations,
                     context, request);
  }

  // Lists the relations of a memo.
  CallResult<velnor::api::v1::ListMemoRelationsResponse> ListMemoRelations(
      grpc::ClientContext& context,
      const velnor::api::v1::ListMemoRelationsRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::ListMemoRelations,
                     context, request);
  }

  // Adds a comment, itself a memo, to a memo.
  CallResult<velnor::api::v1::Memo> CreateMemoComment(
      grpc::ClientContext& context,
      const velnor::api::v1::CreateMemoCommentRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::CreateMemoComment,
                     context, request);
  }

  // Lists the comments of a memo.
  CallResult<velnor::api::v1::ListMemoCommentsResponse> ListMemoComments(
      grpc::ClientContext& context,
      const velnor::api::v1::ListMemoCommentsRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::ListMemoComments,
                     context, request);
  }

  // Counts the memos of a user.
  CallResult<velnor::api::v1::GetUserMemosStatsResponse> GetUserMemosStats(
      grpc::ClientContext& context,
      const velnor::api::v1::GetUserMemosStatsRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::GetUserMemosStats,
                     context, request);
  }

  // Lists the reactions on a memo.
  CallResult<velnor::api::v1::ListMemoReactionsResponse> ListMemoReactions(
      grpc::ClientContext& context,
      const velnor::api::v1::ListMemoReactionsRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::ListMemoReactions,
                     context, request);
  }

  // Adds or replaces a reaction on a memo.
  CallResult<velnor::api::v1::Reaction> UpsertMemoReaction(
      grpc::ClientContext& context,
      const velnor::api::v1::UpsertMemoReactionRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::UpsertMemoReaction,
                     context, request);
  }

  // Deletes a reaction.
  CallResult<google::protobuf::Empty> DeleteMemoReaction(
      grpc::ClientContext& context,
      const velnor::api::v1::DeleteMemoReactionRequest& request) const {
    return UnaryCall(*stub_,
                     &velnor::api::v1::MemoService::Stub::DeleteMemoReaction,
                     context, request);
  }

 private:
  std::shared_ptr<velnor::api::v1::MemoService::Stub> stub_;
};

// A MemoServiceClient over `channel`, the connection that all clients share.
inline MemoServiceClient NewMemoServiceClient(
    const std::shared_ptr<grpc::ChannelInterface>& channel) {
  return MemoServiceClient(channel);
}

}  // namespace tarnwick::apiclient

#endif  // TARNWICK_APICLIENT_MEMO_SERVICE_CLIENT_H_
