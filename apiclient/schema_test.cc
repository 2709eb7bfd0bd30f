// The registered schema of velnor.api.v1: its shape as the descriptor pool
// holds it, its annotations, its JSON names and its wire encoding.

#include "apiclient/schema.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/v1/auth_service.pb.h"
#include "api/v1/memo_service.pb.h"
#include "api/v1/reaction_service.pb.h"
#include "api/v1/resource_service.pb.h"
#include "api/v1/user_service.pb.h"
#include "api/v1/workspace_setting_service.pb.h"
#include "google/api/annotations.pb.h"
#include "google/api/client.pb.h"
#include "google/api/field_behavior.pb.h"

namespace tarnwick::apiclient {
namespace {

namespace pb = ::google::protobuf;
namespace v1 = ::velnor::api::v1;

// Gives two lower-case digits per byte, the high half first, so 0x1a becomes "1a". The bytes are
// read as unsigned char because a negative value would index outside the digits.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The inverse of Hex: "1a00" becomes the two bytes 1a and 00. The bound i + 1 keeps an empty
// string from wrapping around and leaves out an odd last digit; std::stoi throws on a pair that
// does not start with a hex digit.
std::string Unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

// A schema file as the package declares it.
struct FileShape {
  std::string name;
  // Nested messages are not counted here; AllMessages adds them.
  int top_level_messages;
  int rpcs;  // 0: the file declares no service.
  // In the order of the file's import statements, which the test compares as well.
  std::vector<std::string> imports;
};

// Files() copies these strings on its first call, so it must not run before they are initialised;
// calls from test bodies come late enough.
const std::string kAnnotations = "google/api/annotations.proto";
const std::string kClient = "google/api/client.proto";
const std::string kFieldBehavior = "google/api/field_behavior.proto";
const std::string kHttpBody = "google/api/httpbody.proto";
const std::string kEmpty = "google/protobuf/empty.proto";
const std::string kFieldMask = "google/protobuf/field_mask.proto";
const std::string kTimestamp = "google/protobuf/timestamp.proto";

// The expected shape of the package, and the list of files the other helpers walk. It is built on
// first use and never freed, so no destructor runs at exit. A new schema file needs a row here,
// and the totals in PackageTotals change with it.
const std::vector<FileShape>& Files() {
  static const auto* files = new std::vector<FileShape>{
      {"api/v1/common.proto", 1, 0, {}},
      {"api/v1/auth_service.proto",
       6,
       5,
       {"api/v1/user_service.proto", kAnnotations, kEmpty}},
      {"api/v1/user_service.proto",
       18,
       12,
       {"api/v1/common.proto", kAnnotations, kClient, kFieldBehavior, kHttpBody,
        kEmpty, kFieldMask, kTimestamp}},
      {"api/v1/memo_service.proto",
       30,
       20,
       {"api/v1/common.proto", "api/v1/markdown_service.proto",
        "api/v1/memo_relation_service.proto", "api/v1/reaction_service.proto",
        "api/v1/resource_service.proto", kAnnotations, kClient, kFieldBehavior,
        kEmpty, kFieldMask, kTimestamp}},
      {"api/v1/memo_relation_service.proto", 1, 0, {}},
      {"api/v1/reaction_service.proto", 1, 0, {}},
      {"api/v1/markdown_service.proto", 36, 3, {kAnnotations}},
      {"api/v1/resource_service.proto",
       10,
       7,
       {kAnnotations, kClient, kFieldBehavior, kHttpBody, kEmpty, kFieldMask,
        kTimestamp}},
      {"api/v1/workspace_service.proto", 2, 1, {kAnnotations}},
      {"api/v1/workspace_setting_service.proto",
       9,
       3,
       {kAnnotations, kClient, kFieldBehavior}},
      {"api/v1/idp_service.proto",
       10,
       5,
       {kAnnotations, kClient, kEmpty, kFieldMask}},
      {"api/v1/inbox_service.proto",
       5,
       3,
       {kAnnotations, kClient, kEmpty, kFieldMask, kTimestamp}},
      {"api/v1/activity_service.proto",
       5,
       1,
       {kAnnotations, kClient, kFieldBehavior, kTimestamp}},
      {"api/v1/webhook_service.proto",
       7,
       5,
       {"api/v1/common.proto", kAnnotations, kClient, kEmpty, kFieldMask,
        kTimestamp}},
  };
  return *files;
}

// Appends a message ahead of those nested in it, to any depth. Map fields add to the result too,
// since protobuf describes the entries of a map as a nested message type.
void AddWithNested(const pb::Descriptor* message,
                   std::vector<const pb::Descriptor*>* out) {
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) {
    AddWithNested(message->nested_type(i), out);
  }
}

class SchemaTest : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. AllMessages and AllMethods use what File
  // returns without a null test, so they rely on this check having found the files.
  static void SetUpTestSuite() {
    Result<void> checked = CheckSchemaRegistered();
    ASSERT_TRUE(checked.has_value()) << checked.error().text();
  }

  // Null when the pool has no file of that name.
  static const pb::FileDescriptor* File(const std::string& name) {
    return pb::DescriptorPool::generated_pool()->FindFileByName(name);
  }

  // Every message of the package, nested ones included.
  static std::vector<const pb::Descriptor*> AllMessages() {
    std::vector<const pb::Descriptor*> messages;
    for (const FileShape& shape : Files()) {
      const pb::FileDescriptor* file = File(shape.name);
      for (int i = 0; i < file->message_type_count(); ++i) {
        AddWithNested(file->message_type(i), &messages);
      }
    }
    return messages;
  }

  // Follows the rows of Files(), then the order of declaration within each file.
  static std::vector<const pb::MethodDescriptor*> AllMethods() {
    std::vector<const pb::MethodDescriptor*> methods;
    for (const FileShape& shape : Files()) {
      const pb::FileDescriptor* file = File(shape.name);
      for (int s = 0; s < file->service_count(); ++s) {
        for (int m = 0; m < file->service(s)->method_count(); ++m) {
          methods.push_back(file->service(s)->method(m));
        }
      }
    }
    return methods;
  }
};

TEST_F(SchemaTest, FilesHaveTheirMessagesServicesAndImports) {
  for (const FileShape& shape : Files()) {
    SCOPED_TRACE(shape.name);
    const pb::FileDescriptor* file = File(shape.name);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
    EXPECT_EQ(file->package(), "velnor.api.v1");
    EXPECT_EQ(file->message_type_count(), shape.top_level_messages);
    EXPECT_EQ(file->service_count(), shape.rpcs == 0 ? 0 : 1);
    // service(0) may be read only if there is one; a wrong count has already been reported above.
    if (shape.rpcs != 0 && file->service_count() == 1) {
      EXPECT_EQ(file->service(0)->method_count(), shape.rpcs);
    }
    std::vector<std::string> imports;
    for (int i = 0; i < file->dependency_count(); ++i) {
      imports.push_back(file->dependency(i)->name());
    }
    // Compares vectors, so imports in another order fail just as missing ones do.
    EXPECT_EQ(imports, shape.imports);
  }
}

TEST_F(SchemaTest, PackageTotals) {
  // The rows of Files() add up to 141 top-level messages. The other 4 are nested, two of them
  // being the entry types of the package's two map fields.
  EXPECT_EQ(AllMessages().size(), 145u);

  std::set<std::string> services;
  std::map<google::api::HttpRule::PatternCase, int> http_methods;
  int signatures = 0;
  const std::vector<const pb::MethodDescriptor*> methods = AllMethods();
  for (const pb::MethodDescriptor* method : methods) {
    SCOPED_TRACE(method->full_name());
    services.insert(method->service()->name());
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
    // A naming rule: CreateMemo takes a CreateMemoRequest.
    EXPECT_EQ(method->input_type()->name(), method->name() + "Request");
    // Without the extension, GetExtension would return an empty default rule, so the test stops at
    // a method that lacks it.
    ASSERT_TRUE(method->options().HasExtension(google::api::http));
    const google::api::HttpRule& rule =
        method->options().GetExtension(google::api::http);
    EXPECT_EQ(rule.additional_bindings_size(), 0);
    EXPECT_EQ(rule.response_body(), "");
    // The HTTP verb is a oneof. A rule with no verb would be counted under a key of its own and
    // break the comparison of the maps below.
    ++http_methods[rule.pattern_case()];
    // The signature option is repeated. This counts methods that have at least one signature, not
    // the signatures themselves.
    if (method->options().ExtensionSize(google::api::method_signature) > 0) {
      ++signatures;
    }
  }
  // Eleven of the fourteen files declare a service, and their RPC counts in Files() add up to the
  // 65 methods below.
  EXPECT_EQ(services.size(), 11u);
  EXPECT_EQ(methods.size(), 65u);
  EXPECT_EQ(signatures, 38);
  // The four counts also add up to 65, so each method has exactly one of these verbs.
  EXPECT_EQ(http_methods, (std::map<google::api::HttpRule::PatternCase, int>{
                              {google::api::HttpRule::kGet, 29},
                              {google::api::HttpRule::kPost, 16},
                              {google::api::HttpRule::kPatch, 11},
                              {google::api::HttpRule::kDelete, 9},
                          }));
}

// Collects the marked fields of the whole package and compares complete sets, so a mark added by
// mistake fails as surely as one that is lost. A deliberate change to the schema has to be entered
// here.
TEST_F(SchemaTest, FieldShapes) {
  std::map<std::string, std::vector<google::api::FieldBehavior>> behaviours;
  std::set<std::string> optionals, oneofs, maps;
  for (const pb::Descriptor* message : AllMessages()) {
    for (int i = 0; i < message->field_count(); ++i) {
      const pb::FieldDescriptor* field = message->field(i);
      const auto& options = field->options();
      // The option is repeated, so it is read by index. A field without it never reaches the map
      // and needs no entry in the expected one.
      for (int b = 0; b < options.ExtensionSize(google::api::field_behavior);
           ++b) {
        behaviours[field->full_name()].push_back(
            options.GetExtension(google::api::field_behavior, b));
      }
      // Tests for the keyword itself and not for presence, which every singular message field has.
      // That is why few message fields appear below, expires_at being one that does.
      if (field->has_optional_keyword()) optionals.insert(field->full_name());
      if (field->is_map()) maps.insert(field->full_name());
    }
    // Protobuf wraps each proto3 optional field in a synthetic oneof. The real ones come first in
    // the list, so stopping at this count leaves the synthetic ones out.
    for (int i = 0; i < message->real_oneof_decl_count(); ++i) {
      oneofs.insert(message->oneof_decl(i)->full_name());
    }
  }
  using google::api::INPUT_ONLY;
  using google::api::OUTPUT_ONLY;
  using google::api::REQUIRED;
  EXPECT_EQ(behaviours,
            (std::map<std::string, std::vector<google::api::FieldBehavior>>{
                {"velnor.api.v1.UpdateUserRequest.user", {REQUIRED}},
                {"velnor.api.v1.UpdateUserSettingRequest.setting", {REQUIRED}},
                {"velnor.api.v1.GetWorkspaceSettingRequest.name", {REQUIRED}},
                {"velnor.api.v1.Activity.create_time", {OUTPUT_ONLY}},
                {"velnor.api.v1.Resource.create_time", {OUTPUT_ONLY}},
                {"velnor.api.v1.Memo.nodes", {OUTPUT_ONLY}},
                {"velnor.api.v1.Memo.parent_id", {OUTPUT_ONLY}},
                {"velnor.api.v1.Memo.resources", {OUTPUT_ONLY}},
                {"velnor.api.v1.Memo.relations", {OUTPUT_ONLY}},
                {"velnor.api.v1.Memo.reactions", {OUTPUT_ONLY}},
                {"velnor.api.v1.User.password", {INPUT_ONLY}},
                {"velnor.api.v1.Resource.content", {INPUT_ONLY}},
            }));
  EXPECT_EQ(optionals, (std::set<std::string>{
                           "velnor.api.v1.Inbox.activity_id",
                           "velnor.api.v1.Resource.memo",
                           "velnor.api.v1.Memo.parent_id",
                           "velnor.api.v1.CreateUserAccessTokenRequest."
                           "expires_at",
                       }));
  EXPECT_EQ(oneofs, (std::set<std::string>{
                        "velnor.api.v1.IdentityProviderConfig.config",
                        "velnor.api.v1.WorkspaceSetting.value",
                        "velnor.api.v1.Node.node",
                    }));
  EXPECT_EQ(maps, (std::set<std::string>{
                      "velnor.api.v1.ListMemoTagsResponse.tag_amounts",
                      "velnor.api.v1.GetUserMemosStatsResponse.stats",
                  }));
}

// lower_snake_case to lowerCamelCase: each underscore dropped and the letter
// after it raised.
std::string StandardJsonName(const std::string& name) {
  // For example, upload_size_limit_mb becomes uploadSizeLimitMb, and s3_config becomes s3Config.
  // The flag stays up until a character other than an underscore arrives, so several underscores
  // in a row raise one letter.
  std::string json;
  bool raise = false;
  for (char c : name) {
    if (c == '_') {
      raise = true;
    } else {
      json += raise ? static_cast<char>(std::toupper(c)) : c;
      raise = false;
    }
  }
  return json;
}

TEST_F(SchemaTest, NumbersNamesAndEnumsFollowThePackageConventions) {
  for (const pb::Descriptor* message : AllMessages()) {
    SCOPED_TRACE(message->full_name());
    // Reserved ranges and explicitly set JSON names are read from the message's declaration in
    // proto form, so it is copied out first.
    pb::DescriptorProto proto;
    message->CopyTo(&proto);
    EXPECT_EQ(proto.reserved_range_size(), 0);
    EXPECT_EQ(proto.reserved_name_size(), 0);
    for (int i = 0; i < message->field_count(); ++i) {
      const pb::FieldDescriptor* field = message->field(i);
      // Fields come in the order of declaration, so this requires numbers that start at 1, rise by
      // one and leave no gap. Map entries fit the rule as well, with the key as 1 and the value as
      // 2.
      EXPECT_EQ(field->number(), i + 1) << field->name();
      // The copy carries a JSON name only if the schema sets one explicitly. The line after this
      // one then checks the name that protobuf derived.
      EXPECT_FALSE(proto.field(i).has_json_name()) << field->name();
      EXPECT_EQ(field->json_name(), StandardJsonName(field->name()));
    }
    // Covers enums declared inside messages; one at the top level of a file, such as RowStatus, is
    // not visited here.
    for (int e = 0; e < message->enum_type_count(); ++e) {
      const pb::EnumDescriptor* type = message->enum_type(e);
      for (int i = 0; i < type->value_count(); ++i) {
        EXPECT_EQ(type->value(i)->number(), i) << type->value(i)->name();
      }
      // The value numbered 0 is what an unset proto3 field reads as, so it has to be the one that
      // means nothing was chosen. An enum has at least one value, so index 0 exists.
      EXPECT_TRUE(type->value(0)->name().ends_with("_UNSPECIFIED"));
    }
  }
}

TEST_F(SchemaTest, AnnotationsAreReadableFromTheRegisteredDescriptors) {
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::MethodDescriptor* create_memo =
      pool->FindMethodByName("velnor.api.v1.MemoService.CreateMemo");
  ASSERT_NE(create_memo, nullptr);
  // The reference points into the descriptor's own options, which last as long as the generated
  // pool.
  const google::api::HttpRule& create =
      create_memo->options().GetExtension(google::api::http);
  EXPECT_EQ(create.post(), "/api/v1/memos");
  EXPECT_EQ(create.body(), "*");

  const pb::MethodDescriptor* avatar =
      pool->FindMethodByName("velnor.api.v1.UserService.GetUserAvatarBinary");
  ASSERT_NE(avatar, nullptr);
  // The verbs share a oneof, and get() is empty if another verb is set, so this checks the verb
  // and the path together.
  EXPECT_EQ(avatar->options().GetExtension(google::api::http).get(),
            "/file/{name=users/*}/avatar");
  EXPECT_EQ(avatar->output_type()->full_name(), "google.api.HttpBody");

  const pb::MethodDescriptor* delete_token =
      pool->FindMethodByName("velnor.api.v1.UserService.DeleteUserAccessToken");
  ASSERT_NE(delete_token, nullptr);
  // The accessor ends in an underscore because delete is a C++ keyword.
  EXPECT_EQ(delete_token->options().GetExtension(google::api::http).delete_(),
            "/api/v1/{name=users/*}/access_tokens/{access_token}");
  // Reading index 0 is valid only if an entry exists, so the size is asserted first. The one entry
  // holds both argument names, joined by a comma.
  ASSERT_EQ(
      delete_token->options().ExtensionSize(google::api::method_signature), 1);
  EXPECT_EQ(
      delete_token->options().GetExtension(google::api::method_signature, 0),
      "name,access_token");

  const pb::FieldDescriptor* password =
      v1::User::descriptor()->FindFieldByName("password");
  ASSERT_EQ(password->options().ExtensionSize(google::api::field_behavior), 1);
  EXPECT_EQ(password->options().GetExtension(google::api::field_behavior, 0),
            google::api::INPUT_ONLY);
}

TEST_F(SchemaTest, JsonUsesTheStandardNames) {
  v1::WorkspaceStorageSetting setting;
  // A 64-bit integer is written as a string in protobuf's JSON, hence "32" in quotes below. Fields
  // left at their defaults are not printed.
  setting.set_upload_size_limit_mb(32);
  setting.mutable_s3_config()->set_bucket("b");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(setting, &json).ok());
  EXPECT_EQ(json, R"({"uploadSizeLimitMb":"32","s3Config":{"bucket":"b"}})");
}

TEST_F(SchemaTest, EveryDefaultMessageEncodesToZeroBytes) {
  for (const pb::Descriptor* message : AllMessages()) {
    // Map entries are not messages of their own on the wire: the runtime
    // writes an entry's key and value even when they are zero.
    if (message->options().map_entry()) continue;
    // Goes from descriptor to compiled class through the factory, so messages added to the listed
    // files are covered without naming them here.
    const pb::Message* prototype =
        pb::MessageFactory::generated_factory()->GetPrototype(message);
    ASSERT_NE(prototype, nullptr) << message->full_name();
    // New() hands the message to the caller, whereas the prototype stays with the factory.
    std::unique_ptr<pb::Message> empty(prototype->New());
    EXPECT_EQ(empty->SerializeAsString(), "") << message->full_name();
  }
}

// A message and its exact encoding.
struct Encoding {
  // Shown in the trace of a failing case.
  std::string name;
  // Shared and not unique, because building the vector from a braced list copies its elements.
  std::shared_ptr<pb::Message> message;
  // Lower-case digits, as Hex produces them.
  std::string hex;
};

// The caller names the message type, and the type of the filling function is deduced. The result
// is held as the base class, so messages of different types fit in one list.
template <typename M, typename F>
std::shared_ptr<pb::Message> Make(F fill) {
  auto message = std::make_shared<M>();
  fill(*message);
  return message;
}

TEST_F(SchemaTest, EncodingsAreExactAndDecodeBackEqual) {
  // A tag is the field number times 8 plus the wire type. In 0a 03 61 62 63, 0a is field 1 with a
  // length, 03 is that length and the rest is "abc". In the map case the outer 08 is the entry's
  // size: 6 bytes for the key "work" and 2 for the value.
  const std::vector<Encoding> cases = {
      {"memo text alone",
       Make<v1::CreateMemoRequest>([](auto& m) { m.set_content("abc"); }),
       "0a03616263"},
      {"memo text with visibility", Make<v1::CreateMemoRequest>([](auto& m) {
         m.set_content("abc");
         // Adds 10 03: field 2 as a varint, then 3, the number of PUBLIC.
         m.set_visibility(v1::PUBLIC);
       }),
       "0a036162631003"},
      {"unspecified enums are not written", Make<v1::User>([](auto& m) {
         m.set_name("u");
         // These fields have no presence of their own, so setting zero is the same as not setting
         // them, and only the name is written. The optional fields in the later cases are written
         // even when zero.
         m.set_role(v1::User::ROLE_UNSPECIFIED);
         m.set_row_status(v1::ROW_STATUS_UNSPECIFIED);
       }),
       "0a0175"},
      {"false bool is not written", Make<v1::SignInRequest>([](auto& m) {
         m.set_username("a");
         m.set_never_expire(false);
       }),
       "0a0161"},
      {"optional int32 set to zero",
       Make<v1::Memo>([](auto& m) { m.set_parent_id(0); }), "6800"},
      {"optional string set to empty",
       Make<v1::Resource>([](auto& m) { m.set_memo(""); }), "4a00"},
      {"optional timestamp set to zero",
       Make<v1::CreateUserAccessTokenRequest>(
           [](auto& m) { m.mutable_expires_at(); }),
       "1a00"},
      {"map entry", Make<v1::ListMemoTagsResponse>([](auto& m) {
         (*m.mutable_tag_amounts())["work"] = 2;
       }),
       "0a080a04776f726b1002"},
  };
  for (const Encoding& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(c.message->SerializeAsString()), c.hex);
    // New() on the case's message gives an empty one of the same concrete type, which the base
    // class pointer could not name.
    std::unique_ptr<pb::Message> decoded(c.message->New());
    // Decodes the hex written by hand and not the bytes just produced, so an error shared by
    // encoder and decoder would not cancel out.
    ASSERT_TRUE(decoded->ParseFromString(Unhex(c.hex)));
    // The comparison takes presence into account, so an optional field set to zero must come back
    // as set.
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*decoded, *c.message));
  }
}

TEST_F(SchemaTest, ExplicitPresenceSurvivesDecoding) {
  v1::Memo memo;
  // 68 is field 13 as a varint and 00 its value: a zero that was sent, which differs from a field
  // that was not.
  ASSERT_TRUE(memo.ParseFromString(Unhex("6800")));
  EXPECT_TRUE(memo.has_parent_id());
  // Parsing clears the message first, so the parent_id of the previous parse is gone. The bytes
  // are field 1, length 7 and "memos/1".
  ASSERT_TRUE(memo.ParseFromString(Unhex("0a076d656d6f732f31")));
  EXPECT_EQ(memo.name(), "memos/1");
  EXPECT_FALSE(memo.has_parent_id());
  EXPECT_EQ(memo.content(), "");
  EXPECT_EQ(memo.nodes_size(), 0);
  EXPECT_FALSE(memo.has_create_time());

  v1::Resource resource;
  // 4a is field 9 with a length, here 0: an empty memo that still counts as set.
  ASSERT_TRUE(resource.ParseFromString(Unhex("4a00")));
  EXPECT_TRUE(resource.has_memo());
  EXPECT_EQ(v1::Resource().SerializeAsString(), "");

  v1::CreateUserAccessTokenRequest request;
  ASSERT_TRUE(request.ParseFromString(Unhex("1a00")));
  EXPECT_TRUE(request.has_expires_at());
  // Clearing removes the presence along with the value, so nothing is left to write.
  request.clear_expires_at();
  EXPECT_EQ(request.SerializeAsString(), "");
}

TEST_F(SchemaTest, UndeclaredEnumNumbersAreKept) {
  v1::User user;
  // 18 is field 3 as a varint. Proto3 enums are open: a number without a declared name stays in
  // the field itself, not among the unknown fields, and is written back unchanged.
  ASSERT_TRUE(user.ParseFromString(Unhex("1807")));
  EXPECT_EQ(static_cast<int>(user.role()), 7);
  EXPECT_EQ(Hex(user.SerializeAsString()), "1807");

  v1::Reaction reaction;
  // 20 is field 4 as a varint, and 0d is 13.
  ASSERT_TRUE(reaction.ParseFromString(Unhex("200d")));
  EXPECT_EQ(static_cast<int>(reaction.reaction_type()), 13);
  EXPECT_EQ(Hex(reaction.SerializeAsString()), "200d");
}

TEST_F(SchemaTest, UnknownFieldsAreKeptAndIgnored) {
  // name "memos/1", then field 99 (a string "x") that the schema lacks.
  const std::string wire = Unhex("0a076d656d6f732f319a060178");
  v1::Memo memo;
  ASSERT_TRUE(memo.ParseFromString(wire));
  EXPECT_EQ(memo.name(), "memos/1");
  // The tag 9a 06 is 794, or 99 * 8 + 2, so the unknown field carries a length: 01, then the "x".
  EXPECT_EQ(memo.GetReflection()->GetUnknownFields(memo).field_count(), 1);
  // Unknown fields are written after the known ones. The input has them in that order too, so the
  // bytes come back identical.
  EXPECT_EQ(memo.SerializeAsString(), wire);
}

TEST_F(SchemaTest, MapEntryOrderDoesNotMatter) {
  // tag_amounts {a: 1, b: 2}, the entries in both orders.
  v1::ListMemoTagsResponse ab, ba;
  // Each entry is 0a 05 and five bytes: 0a 01 61 for the key "a" and 10 01 for the value 1.
  ASSERT_TRUE(ab.ParseFromString(Unhex("0a050a016110010a050a01621002")));
  ASSERT_TRUE(ba.ParseFromString(Unhex("0a050a016210020a050a01611001")));
  // Compares the maps by key. Serialized bytes would not do, since the order of map entries on the
  // wire is not fixed.
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(ab, ba));
  EXPECT_EQ(ab.tag_amounts().at("b"), 2);
}

}  // namespace
}  // namespace tarnwick::apiclient
