// This binary refers to no generated type of its own: the schema files can
// only be in the pool because the start-up check keeps them linked in.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <string>

#include "apiclient/schema.h"

namespace tarnwick::apiclient {
namespace {

TEST(CheckSchemaRegistered, RegistersEveryFileWithItsTypes) {
  Result<void> checked = CheckSchemaRegistered();
  // The lookups below mean little without the check, so a failure ends the test here with the list
  // of missing files.
  ASSERT_TRUE(checked.has_value()) << checked.error().text();

  const google::protobuf::DescriptorPool* pool =
      google::protobuf::DescriptorPool::generated_pool();
  for (const char* name :
       {"api/v1/common.proto", "api/v1/auth_service.proto",
        "api/v1/user_service.proto", "api/v1/memo_service.proto",
        "api/v1/memo_relation_service.proto", "api/v1/reaction_service.proto",
        "api/v1/markdown_service.proto", "api/v1/resource_service.proto",
        "api/v1/workspace_service.proto",
        "api/v1/workspace_setting_service.proto", "api/v1/idp_service.proto",
        "api/v1/inbox_service.proto", "api/v1/activity_service.proto",
        "api/v1/webhook_service.proto"}) {
    // The names are written out here and not taken from the check's own table, so the two lists
    // are independent of each other.
    const google::protobuf::FileDescriptor* file = pool->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(file->package(), "velnor.api.v1") << name;
    EXPECT_GT(file->message_type_count(), 0) << name;
  }
  // Types of files that nothing else in this binary mentions.
  EXPECT_NE(pool->FindMessageTypeByName("velnor.api.v1.Webhook"), nullptr);
  // A message, an enum and a service are each looked up by full name, since a file that is present
  // should bring all three kinds of type with it.
  EXPECT_NE(pool->FindEnumTypeByName("velnor.api.v1.RowStatus"), nullptr);
  EXPECT_NE(pool->FindServiceByName("velnor.api.v1.WorkspaceSettingService"),
            nullptr);
}

TEST(CheckSchemaRegistered, MessagesAreMadeByTheGeneratedFactory) {
  ASSERT_TRUE(CheckSchemaRegistered().has_value());
  const google::protobuf::Descriptor* activity =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          "velnor.api.v1.Activity");
  ASSERT_NE(activity, nullptr);
  // The factory goes from a descriptor to the compiled class, which shows that the class itself is
  // linked in and not just its description. It owns the prototype, so the test must not delete it.
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(
          activity);
  ASSERT_NE(prototype, nullptr);
  // Compares addresses: the class must use the pool's own descriptor, not an equal copy.
  EXPECT_EQ(prototype->GetDescriptor(), activity);
}

}  // namespace
}  // namespace tarnwick::apiclient
