/*
 * Confirms that each listed schema file is in the generated descriptor pool and that the compiled
 * message paired with it comes from that same file. CheckSchemaRegistered walks the constant
 * table, looks each name up, which makes the pool build the file, and gathers the names that fail
 * into a single error.
 */
#include "apiclient/schema.h"

#include <google/protobuf/descriptor.h>

#include <array>
#include <string>
#include <string_view>

#include "api/v1/activity_service.pb.h"
#include "api/v1/auth_service.pb.h"
#include "api/v1/common.pb.h"
#include "api/v1/idp_service.pb.h"
#include "api/v1/inbox_service.pb.h"
#include "api/v1/markdown_service.pb.h"
#include "api/v1/memo_relation_service.pb.h"
#include "api/v1/memo_service.pb.h"
#include "api/v1/reaction_service.pb.h"
#include "api/v1/resource_service.pb.h"
#include "api/v1/user_service.pb.h"
#include "api/v1/webhook_service.pb.h"
#include "api/v1/workspace_service.pb.h"
#include "api/v1/workspace_setting_service.pb.h"

namespace tarnwick::apiclient {

namespace {

namespace v1 = ::velnor::api::v1;

// One schema file: its name and a message it declares. Referring to the
// message links the file's generated code into the binary; the pool builds
// the file, imports first, when it is first looked up.
struct SchemaFile {
  // The path under which the file is registered, which has to match exactly.
  std::string_view name;
  // A function and not its result, so the table can be a compile-time constant while descriptors
  // are made at run time.
  const google::protobuf::Descriptor* (*message)();
};

// Every file after the files it imports.
constexpr std::array<SchemaFile, 14> kSchemaFiles = {{
    {"api/v1/common.proto", &v1::PageToken::descriptor},
    {"api/v1/user_service.proto", &v1::User::descriptor},
    {"api/v1/auth_service.proto", &v1::GetAuthStatusRequest::descriptor},
    {"api/v1/markdown_service.proto", &v1::Node::descriptor},
    {"api/v1/memo_relation_service.proto", &v1::MemoRelation::descriptor},
    {"api/v1/reaction_service.proto", &v1::Reaction::descriptor},
    {"api/v1/resource_service.proto", &v1::Resource::descriptor},
    {"api/v1/memo_service.proto", &v1::Memo::descriptor},
    {"api/v1/workspace_service.proto", &v1::WorkspaceProfile::descriptor},
    {"api/v1/workspace_setting_service.proto",
     &v1::WorkspaceSetting::descriptor},
    {"api/v1/idp_service.proto", &v1::IdentityProvider::descriptor},
    {"api/v1/inbox_service.proto", &v1::Inbox::descriptor},
    {"api/v1/activity_service.proto", &v1::Activity::descriptor},
    {"api/v1/webhook_service.proto", &v1::Webhook::descriptor},
}};

}  // namespace

Result<void> CheckSchemaRegistered() {
  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  std::string missing;
  for (const SchemaFile& file : kSchemaFiles) {
    const google::protobuf::FileDescriptor* registered =
        pool->FindFileByName(std::string(file.name));
    // The null test comes first. The pointers are then compared because a pool holds one
    // descriptor per file: a name paired with a message of another file is reported as well.
    if (registered == nullptr || file.message()->file() != registered) {
      if (!missing.empty()) missing += ", ";
      missing += file.name;
    }
  }
  // Every file is tried before failing, so one run names all that are missing, separated by
  // commas.
  if (!missing.empty()) {
    return Fail("API schema files not registered: " + missing);
  }
  return {};
}

}  // namespace tarnwick::apiclient
