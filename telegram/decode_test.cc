/*
 * Pins down what each decoder in decode.h accepts, what it leaves out and the exact error text it
 * gives. Most tests are tables of JSON bodies run through one decoder, checked against expected
 * fields or an expected cause. Two tests instead hold a fast reader against the slower document
 * route: CheckEnvelope against DecodeEnvelope, and DecodeUpdatesAnswer against DecodeEnvelope
 * followed by DecodeUpdates. ASSERT guards whatever is dereferenced next, so a wrong outcome ends
 * that test rather than reading an empty result. The error texts are compared literally, so
 * rewording one in the decoder means changing the rows here.
 */
#include "telegram/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "telegram/update_text.h"
#include "telegram/updates_scan.h"

namespace tarnwick::telegram {
namespace {

using nlohmann::json;

// The unknown `extra` and the null `description` sit beside a good result to show that neither
// turns a successful answer into a failure.
TEST(DecodeEnvelopeTest, OkGivesResult) {
  Result<json> result = DecodeEnvelope(
      "getMe",
      R"({"ok":true,"result":{"id":1},"extra":[1,2],"description":null})");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(*result, json::parse(R"({"id":1})"));

  // A missing `result` is a success that holds JSON null. The record decoders accept that null in
  // turn, so the two calls can be chained without a check in between.
  result = DecodeEnvelope("getMe", R"({"ok":true})");
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->is_null());
}

// Bodies that are not the envelope quote the body and wrap the cause.
TEST(DecodeEnvelopeTest, NotAnEnvelope) {
  // An empty `cause` means that the row does not pin the cause's wording. The rows that are not
  // JSON at all use it, so that the test does not depend on the parser's own message.
  struct Case {
    std::string body;
    std::string cause;
  };
  // The rows go from text that does not parse, through JSON whose top level is no object, to an
  // object with one field of the wrong type. A nested field is named by its path, as in
  // `parameters.retry_after`, and 400.5 is reported as a "number" that is no integer.
  const Case cases[] = {
      {"", ""},
      {"<html>bad gateway</html>", ""},
      {R"({"ok":true} trailing)", ""},
      {"[]", "envelope: cannot decode array as an object"},
      {"null", "envelope: cannot decode null as an object"},
      {R"({"ok":"true"})", "ok: cannot decode string as a bool"},
      {R"({"ok":false,"error_code":"400"})",
       "error_code: cannot decode string as an integer"},
      {R"({"ok":false,"error_code":400.5})",
       "error_code: cannot decode number as an integer"},
      {R"({"ok":false,"description":7})",
       "description: cannot decode number as a string"},
      {R"({"ok":false,"parameters":[]})",
       "parameters: cannot decode array as an object"},
      {R"({"ok":false,"parameters":{"retry_after":"5"}})",
       "parameters.retry_after: cannot decode string as an integer"},
  };
  for (const Case& c : cases) {
    Result<json> result = DecodeEnvelope("getMe", c.body);
    ASSERT_FALSE(result) << c.body;
    // For the body `[]` the whole text is "error decode response body for method getMe, [],
    // envelope: cannot decode array as an object": the prefix built here, then the cause.
    const std::string prefix =
        "error decode response body for method getMe, " + c.body + ", ";
    EXPECT_TRUE(result.error().text().starts_with(prefix))
        << result.error().text();
    ASSERT_NE(result.error().cause(), nullptr);
    // This also covers the rows with an empty `cause`: whatever the parser said must be both the
    // linked cause and the tail of the full text, with nothing added between them.
    EXPECT_EQ(result.error().text(), prefix + result.error().cause()->text());
    if (!c.cause.empty()) {
      EXPECT_EQ(result.error().cause()->text(), c.cause);
    }
  }
}

// An answer read for its outcome alone succeeds where the whole envelope
// decodes, whatever its result holds, and fails with the very error the
// envelope gives otherwise: a body that is no JSON, a later key that
// overrides an earlier one, fields of the wrong type within parameters and
// without, invalid Unicode that the repair makes readable.
TEST(CheckEnvelopeTest, AgreesWithTheEnvelope) {
  const std::string cases[] = {
      R"({"ok":true,"result":{"message_id":1,"chat":{"id":2}}})",
      R"({"ok":true,"result":{"message_id":"x","chat":[1,{"id":{}}]}})",
      R"({"ok":true,"result":{"chat":{"message_id":3},"message_id":4}})",
      R"({"ok":true,"result":{"message_id":4,"message_id":"x"}})",
      R"({"ok":true,"result":{"message_id":4},"result":[{"message_id":5}]})",
      R"({"ok":true,"result":{"message_id":9223372036854775807}})",
      R"({"ok":true,"result":{"message_id":9223372036854775808}})",
      R"({"ok":true,"result":{"message_id":5.0}})",
      R"({"ok":true,"message_id":6})",
      R"({"ok":true,"result":7})",
      R"({"ok":true})",
      R"({"result":{"ok":true},"ok":true,"description":null,"error_code":null})",
      R"({"ok":true,"parameters":{"retry_after":1,"x":{"retry_after":"s"}}})",
      R"({"ok":true,"parameters":null,"extra":{"parameters":[1]}})",
      R"({"ok":true,"error_code":9223372036854775807})",
      R"({"ok":true,"error_code":9223372036854775808})",
      R"({"ok":true,"error_code":-9223372036854775808})",
      R"({"ok":true,"error_code":1.0})",
      R"({"ok":true,"error_code":true})",
      R"({"ok":true,"description":"d"})",
      R"({"ok":true,"description":["d"]})",
      R"({"ok":true,"parameters":[]})",
      R"({"ok":true,"parameters":{"retry_after":"5"}})",
      R"({"ok":true,"parameters":{"migrate_to_chat_id":1e2}})",
      R"({"ok":true,"parameters":{"retry_after":"5"},"parameters":{}})",
      R"({"ok":true,"parameters":{},"parameters":{"retry_after":"5"}})",
      R"({"ok":false,"ok":true})",
      R"({"ok":true,"ok":false})",
      R"({"ok":true,"ok":null})",
      R"({"ok":"true"})",
      R"({"ok":1})",
      R"({"ok":false,"error_code":400,"description":"Bad Request: x"})",
      R"({"ok":false,"error_code":429,"parameters":{"retry_after":3}})",
      R"({"ok":false,"error_code":400,"parameters":{"migrate_to_chat_id":-5}})",
      R"({"description":"no ok"})",
      "{\"ok\":true,\"result\":{\"text\":\"\xff\xfe\"}}",
      R"({"ok":true,"result":{"text":"\ud800"}})",
      "{\"ok\":true,\"description\":\"\xc3\"}",
      R"({"ok":true,"result":{"text":"unterminated)",
      R"({"ok":true} trailing)",
      R"([{"ok":true}])",
      R"("ok")",
      "null",
      "",
      "<html>bad gateway</html>",
  };
  // DecodeEnvelope serves as the reference, so a new row needs only a body and no expected value.
  for (const std::string& body : cases) {
    Result<json> decoded = DecodeEnvelope("sendMessage", body);
    Result<int64_t> checked = CheckEnvelope("sendMessage", body);
    ASSERT_EQ(checked.has_value(), decoded.has_value()) << body;
    if (decoded) {
      // The ID as the decoder reads an integer: one over 64 bits is none.
      int64_t id = 0;
      // A message that does not decode leaves the expected ID at 0, as for `"message_id":"x"`, 5.0
      // or 9223372036854775808. CheckEnvelope looks at `message_id` alone, so a row with a good ID
      // beside another malformed message field would not fit this comparison: DecodeMessage would
      // fail and 0 would be expected where the check reports the ID.
      if (Result<Message> sent = DecodeMessage("sendMessage", *decoded)) {
        id = sent->message_id;
      }
      EXPECT_EQ(*checked, id) << body;
    } else {
      EXPECT_EQ(checked.error().text(), decoded.error().text()) << body;
      const Error* cause = decoded.error().cause();
      // Whether a cause exists is compared first, so that the check must neither drop a cause nor
      // invent one, and so that both pointers are known to be set before their texts are read.
      ASSERT_EQ(checked.error().cause() != nullptr, cause != nullptr) << body;
      if (cause != nullptr) {
        EXPECT_EQ(checked.error().cause()->text(), cause->text()) << body;
      }
    }
  }
}

// The id is the largest signed 64-bit value, so it must arrive without passing through a
// floating-point type. The null `last_name` reads as the empty string, just as if it were absent,
// and the nested unknown value is passed over.
TEST(DecodeUserTest, FieldsUnknownFieldsAndNulls) {
  Result<User> user = DecodeUser("getMe", json::parse(R"({
      "id": 9223372036854775807, "is_bot": true, "first_name": "Memo",
      "last_name": null, "username": "memo_bot", "can_join_groups": true,
      "nested": {"deep": [1, {"x": null}]}})"));
  ASSERT_TRUE(user) << user.error().text();
  EXPECT_EQ(user->id, INT64_MAX);
  EXPECT_TRUE(user->is_bot);
  EXPECT_EQ(user->first_name, "Memo");
  EXPECT_EQ(user->last_name, "");
  EXPECT_EQ(user->username, "memo_bot");
}

// Each cause names the place of the fault by path. A value that is wrong as a whole has no field
// name and is called `result`.
TEST(DecodeResultTest, BadResults) {
  struct Case {
    std::string result;
    std::string cause;
  };
  // Two numeric rows look alike but fail differently. 9223372036854775808 is an integer one above
  // INT64_MAX, so it overflows, while 1e3 equals a whole number but is written with an exponent,
  // which makes it a floating-point value to the parser and so no integer.
  const Case user_cases[] = {
      {R"("me")", "result: cannot decode string as an object"},
      {R"([])", "result: cannot decode array as an object"},
      {R"({"id":"1"})", "id: cannot decode string as an integer"},
      {R"({"id":9223372036854775808})", "id: integer overflows 64 bits"},
      {R"({"id":1e3})", "id: cannot decode number as an integer"},
      {R"({"is_bot":1})", "is_bot: cannot decode number as a bool"},
      {R"({"username":["a"]})", "username: cannot decode array as a string"},
  };
  for (const Case& c : user_cases) {
    // json::parse throws on malformed text, so each row must be valid JSON; only its shape may be
    // wrong.
    Result<User> user = DecodeUser("getMe", json::parse(c.result));
    ASSERT_FALSE(user) << c.result;
    EXPECT_EQ(user.error().text(),
              "error decode response result for method getMe, " + c.cause);
    // The cause is also kept on its own, without the method name, so a caller can read it apart
    // from the wrapped text.
    ASSERT_NE(user.error().cause(), nullptr);
    EXPECT_EQ(user.error().cause()->text(), c.cause);
  }
  // Paths grow with depth: `from.is_bot` for a nested object, `photo[1]` for an array element
  // counted from 0, `photo[0].width` for a field within one. In the `photo[1]` row the first
  // element is good, which proves that the index is that of the bad element. A single bad file
  // object fails the whole message, unlike a bad entity.
  const Case message_cases[] = {
      {R"({"chat":{"id":"x"}})", "chat.id: cannot decode string as an integer"},
      {R"({"from":{"is_bot":"no"}})",
       "from.is_bot: cannot decode string as a bool"},
      {R"({"text":5})", "text: cannot decode number as a string"},
      {R"(7)", "result: cannot decode number as an object"},
      {R"({"caption":1})", "caption: cannot decode number as a string"},
      {R"({"photo":{}})", "photo: cannot decode object as an array"},
      {R"({"photo":[{"file_id":"a"},7]})",
       "photo[1]: cannot decode number as an object"},
      {R"({"photo":[{"width":"9"}]})",
       "photo[0].width: cannot decode string as an integer"},
      {R"({"document":"x"})", "document: cannot decode string as an object"},
      {R"({"voice":{"file_size":-1.5}})",
       "voice.file_size: cannot decode number as an integer"},
      {R"({"video_note":{"file_id":3}})",
       "video_note.file_id: cannot decode number as a string"},
  };
  for (const Case& c : message_cases) {
    Result<Message> message =
        DecodeMessage("sendMessage", json::parse(c.result));
    ASSERT_FALSE(message) << c.result;
    EXPECT_EQ(
        message.error().text(),
        "error decode response result for method sendMessage, " + c.cause);
  }
}

TEST(DecodeMessageTest, Fields) {
  Result<Message> message = DecodeMessage("sendMessage", json::parse(R"({
      "message_id": 42, "date": 1700000000,
      "from": {"id": 7, "is_bot": false, "first_name": "Ann"},
      "chat": {"id": -1001234567890123, "type": "supergroup", "title": "t"},
      "text": "hi \u00e9", "entities": []})"));
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->message_id, 42);
  ASSERT_TRUE(message->from);
  EXPECT_EQ(message->from->id, 7);
  EXPECT_EQ(message->from->first_name, "Ann");
  EXPECT_EQ(message->chat.id, -1001234567890123);
  EXPECT_EQ(message->chat.type, "supergroup");
  EXPECT_EQ(message->text, "hi \xc3\xa9");

  // A null sender leaves `from` unset instead of giving a User with empty fields, so code can tell
  // a message without a sender by testing `from`.
  message = DecodeMessage("sendMessage", json::parse(R"({"from":null})"));
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_FALSE(message->from);
}

// The caption, the album and the file objects of a message that carries a
// file; a kind's missing fields stay empty.
TEST(DecodeMessageTest, Media) {
  // Every file kind is set at once, which lets one message check them all. Several objects carry
  // only a `file_id`, to show that the other fields are optional.
  Result<Message> message = DecodeMessage("sendMessage", json::parse(R"({
      "message_id": 3, "chat": {"id": 1}, "caption": "board",
      "media_group_id": "1357", "photo": [
        {"file_id": "s", "file_unique_id": "us", "file_size": 900,
         "width": 90, "height": 60},
        {"file_id": "l", "file_unique_id": "ul", "file_size": 99000,
         "width": 1280, "height": 853}],
      "document": {"file_id": "d", "file_unique_id": "ud",
                   "file_name": "a.pdf", "mime_type": "application/pdf",
                   "file_size": 9007199254740993, "thumbnail": {}},
      "audio": {"file_id": "a"}, "voice": {"file_id": "v"},
      "video": {"file_id": "vi", "width": 640},
      "video_note": {"file_id": "n", "length": 240},
      "animation": null})"));
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_EQ(message->text, "");
  EXPECT_EQ(message->caption, "board");
  EXPECT_EQ(message->media_group_id, "1357");
  // The sizes keep the order in which they were sent, so index 1 is the second one, `l`, with 1280
  // by 853.
  ASSERT_EQ(message->photo.size(), 2u);
  EXPECT_EQ(message->photo[1].file_id, "l");
  EXPECT_EQ(message->photo[1].file_unique_id, "ul");
  EXPECT_EQ(message->photo[1].file_size, 99000);
  EXPECT_EQ(message->photo[1].width, 1280);
  EXPECT_EQ(message->photo[1].height, 853);
  ASSERT_TRUE(message->document);
  EXPECT_EQ(message->document->file_name, "a.pdf");
  EXPECT_EQ(message->document->mime_type, "application/pdf");
  // This size is 2^53 + 1, the first whole number that a double cannot hold. Read through a double
  // it would come out as 9007199254740992.
  EXPECT_EQ(message->document->file_size, 9007199254740993);
  ASSERT_TRUE(message->audio);
  EXPECT_EQ(message->audio->file_id, "a");
  // A missing size reads as 0, so a 0 here does not tell an empty file from one whose size was not
  // sent.
  EXPECT_EQ(message->audio->file_size, 0);
  ASSERT_TRUE(message->voice);
  ASSERT_TRUE(message->video);
  EXPECT_EQ(message->video->width, 640);
  ASSERT_TRUE(message->video_note);
  EXPECT_FALSE(message->animation);

  // Without media, `photo` is an empty vector while the single-file members are unset, so the two
  // are tested differently.
  message = DecodeMessage("sendMessage", json::parse(R"({"text": "t"})"));
  ASSERT_TRUE(message) << message.error().text();
  EXPECT_TRUE(message->photo.empty());
  EXPECT_FALSE(message->document);
  EXPECT_EQ(message->caption, "");
}

// Entities and the forward origin carry what a formatted or forwarded
// message means; one that does not decode is left out, never the message.
TEST(DecodeMessageTest, EntitiesAndOrigin) {
  // Eleven entities go in and five come out. The string offset, the fractional length, the `user`
  // that is a number, and the elements 7, null and [] are left out; the `underline` after them
  // shows that decoding goes on past a bad element.
  Result<Message> message = DecodeMessage("sendMessage", json::parse(R"({
      "message_id": 5, "text": "see this article",
      "entities": [
        {"type": "text_link", "offset": 4, "length": 12,
         "url": "https://example.com/a"},
        {"type": "text_mention", "offset": 0, "length": 3,
         "user": {"id": 77, "first_name": "Ann", "username": "ann"}},
        {"type": "pre", "offset": 0, "length": 1, "language": "python"},
        {"type": "custom_emoji", "offset": 1, "length": 2,
         "custom_emoji_id": "5368324170671202286"},
        {"type": "bold", "offset": "0", "length": 1},
        {"type": "italic", "offset": 0, "length": 1.5},
        {"type": "text_mention", "offset": 0, "length": 1, "user": 7},
        7, null, [],
        {"type": "underline", "offset": 9223372036854775807, "length": -1}],
      "caption_entities": [{"type": "code", "offset": 2, "length": 3}],
      "forward_origin": {"type": "channel", "date": 1,
        "chat": {"id": -100, "type": "channel", "title": "News",
                 "username": "news"},
        "message_id": 42, "author_signature": "x"}})"));
  ASSERT_TRUE(message) << message.error().text();
  ASSERT_EQ(message->entities.size(), 5u);
  EXPECT_EQ(message->entities[0].type, "text_link");
  EXPECT_EQ(message->entities[0].offset, 4);
  EXPECT_EQ(message->entities[0].length, 12);
  EXPECT_EQ(message->entities[0].url, "https://example.com/a");
  // `user` is set only where the entity carries one, so it must be tested before use.
  EXPECT_FALSE(message->entities[0].user);
  ASSERT_TRUE(message->entities[1].user);
  EXPECT_EQ(message->entities[1].user->id, 77);
  EXPECT_EQ(message->entities[1].user->first_name, "Ann");
  EXPECT_EQ(message->entities[1].user->username, "ann");
  EXPECT_EQ(message->entities[2].language, "python");
  EXPECT_EQ(message->entities[3].custom_emoji_id, "5368324170671202286");
  // The survivors close up: the eleventh element sent is now at index 4, so an index here says
  // nothing about the position in the answer.
  EXPECT_EQ(message->entities[4].type, "underline");
  // Only types are checked, not ranges. An offset of INT64_MAX and a length of -1 pass through as
  // sent, so code that cuts text by these values cannot take them to lie within the text.
  EXPECT_EQ(message->entities[4].offset, INT64_MAX);
  EXPECT_EQ(message->entities[4].length, -1);
  ASSERT_EQ(message->caption_entities.size(), 1u);
  EXPECT_EQ(message->caption_entities[0].type, "code");
  ASSERT_TRUE(message->forward_origin);
  EXPECT_EQ(message->forward_origin->type, "channel");
  EXPECT_EQ(message->forward_origin->chat.title, "News");
  EXPECT_EQ(message->forward_origin->chat.username, "news");
  EXPECT_EQ(message->forward_origin->message_id, 42);

  // The members after `origin` are the expected values. An empty string there demands that the
  // field stays empty, which catches a sender that ends up in the wrong member.
  struct OriginCase {
    std::string origin;
    std::string type, first_name, sender_user_name, title;
  };
  // A `sender_chat` is stored in the same `chat` member that holds a channel's `chat`, which is
  // why "Club" is looked for in `chat.title`. The type tells which of the two it was.
  const OriginCase origins[] = {
      {R"({"type":"user","sender_user":{"id":1,"first_name":"Bo",
           "last_name":"Li","username":"boli"}})",
       "user", "Bo", "", ""},
      {R"({"type":"hidden_user","sender_user_name":"Someone"})", "hidden_user",
       "", "Someone", ""},
      {R"({"type":"chat","sender_chat":{"id":-5,"title":"Club"}})", "chat", "",
       "", "Club"},
  };
  for (const OriginCase& c : origins) {
    message = DecodeMessage(
        "sendMessage",
        json::parse(R"({"text":"t","forward_origin":)" + c.origin + "}"));
    ASSERT_TRUE(message) << message.error().text();
    ASSERT_TRUE(message->forward_origin) << c.origin;
    EXPECT_EQ(message->forward_origin->type, c.type);
    EXPECT_EQ(message->forward_origin->sender_user.first_name, c.first_name);
    EXPECT_EQ(message->forward_origin->sender_user_name, c.sender_user_name);
    EXPECT_EQ(message->forward_origin->chat.title, c.title);
  }

  // Malformed parts are dropped; the text survives.
  for (const char* body : {
           R"({"text":"t","entities":{"type":"bold"}})",
           R"({"text":"t","entities":"bold","forward_origin":[]})",
           R"({"text":"t","forward_origin":{"type":"user","sender_user":1}})",
           R"({"text":"t","forward_origin":{"type":7}})",
           R"({"text":"t","forward_origin":{"chat":{"title":["x"]}}})",
       }) {
    // An origin is kept whole or not at all: with `"sender_user":1` even its readable type "user"
    // is gone. Likewise `entities` that is an object or a string gives an empty list. Both checks
    // run on every row, also where the body has only one of the two parts.
    message = DecodeMessage("sendMessage", json::parse(body));
    ASSERT_TRUE(message) << body << ": " << message.error().text();
    EXPECT_EQ(message->text, "t");
    EXPECT_TRUE(message->entities.empty()) << body;
    EXPECT_FALSE(message->forward_origin) << body;
  }
}

TEST(DecodeFileTest, FieldsAndBadResults) {
  Result<File> file = DecodeFile("getFile", json::parse(R"({
      "file_id": "f", "file_unique_id": "u", "file_size": 12,
      "file_path": "photos/file_1.jpg"})"));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->file_id, "f");
  EXPECT_EQ(file->file_unique_id, "u");
  EXPECT_EQ(file->file_size, 12);
  EXPECT_EQ(file->file_path, "photos/file_1.jpg");

  // A missing `file_path` is no failure, so a caller that needs the path must check for the empty
  // string itself.
  file = DecodeFile("getFile", json::parse(R"({"file_id": "f"})"));
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_EQ(file->file_path, "");

  // A File has no lenient part: one field of the wrong type fails the whole record.
  file = DecodeFile("getFile", json::parse(R"({"file_path": ["x"]})"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(),
            "error decode response result for method getFile, file_path: "
            "cannot decode array as a string");
}

TEST(DecodeUpdatesTest, ElementsDecodeOneByOne) {
  // The four elements cover a new message, an edit, a message that fails and a null message. Their
  // ids, 10 to 13, show that the items stay in the order sent, the failed one included.
  Result<std::vector<UpdateItem>> items =
      DecodeUpdates("getUpdates", json::parse(R"([
      {"update_id": 10, "message": {"message_id": 1, "text": "a", "chat": {"id": 5}}},
      {"update_id": 11, "edited_message": {"message_id": 1, "text": "b"}},
      {"update_id": 12, "message": {"chat": {"id": "bad"}}},
      {"update_id": 13, "message": null}])"));
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 4u);
  EXPECT_EQ((*items)[0].update_id, 10);
  ASSERT_TRUE((*items)[0].update);
  ASSERT_TRUE((*items)[0].update->message);
  EXPECT_EQ((*items)[0].update->message->text, "a");
  EXPECT_EQ((*items)[0].update->message->chat.id, 5);
  ASSERT_TRUE((*items)[1].update);
  EXPECT_EQ((*items)[1].update->update_id, 11);
  EXPECT_FALSE((*items)[1].update->message);
  ASSERT_TRUE((*items)[1].update->edited_message);
  EXPECT_EQ((*items)[1].update->edited_message->message_id, 1);
  EXPECT_EQ((*items)[1].update->edited_message->text, "b");
  // The id is filled in although the update failed, so the poller can still move its offset past
  // this element.
  EXPECT_EQ((*items)[2].update_id, 12);
  ASSERT_FALSE((*items)[2].update);
  // An item's error is the bare cause, without the "error decode response result" wrapping that a
  // failure of the whole batch carries.
  EXPECT_EQ((*items)[2].update.error().text(),
            "message.chat.id: cannot decode string as an integer");
  // An update with neither message nor edit is still a success, so both members must be tested
  // before use.
  ASSERT_TRUE((*items)[3].update);
  EXPECT_FALSE((*items)[3].update->message);
  EXPECT_FALSE((*items)[3].update->edited_message);

  // A default-constructed json is null, which is also what DecodeEnvelope gives for a missing
  // result; it reads as no updates.
  items = DecodeUpdates("getUpdates", json());
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

// An edit decodes as a message does, with its entities; one that does not
// decode leaves the update as one of another kind, not a failure.
TEST(DecodeUpdatesTest, EditedMessages) {
  Result<std::vector<UpdateItem>> items =
      DecodeUpdates("getUpdates", json::parse(R"([
      {"update_id": 1, "edited_message": {"message_id": 9, "from": {"id": 7},
        "chat": {"id": 5}, "text": "fixed", "edit_date": 1700000000,
        "entities": [{"type": "bold", "offset": 0, "length": 5}]}},
      {"update_id": 2, "edited_message": {"chat": {"id": "bad"}}},
      {"update_id": 3, "edited_message": "nonsense",
        "message": {"message_id": 4, "text": "new"}}])"));
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 3u);
  ASSERT_TRUE((*items)[0].update);
  // This refers into `items`, so `items` must not be reassigned while `edit` is in use.
  const Box<Message>& edit = (*items)[0].update->edited_message;
  ASSERT_TRUE(edit);
  EXPECT_FALSE((*items)[0].update->message);
  EXPECT_EQ(edit->message_id, 9);
  ASSERT_TRUE(edit->from);
  EXPECT_EQ(edit->from->id, 7);
  EXPECT_EQ(edit->chat.id, 5);
  EXPECT_EQ(edit->text, "fixed");
  ASSERT_EQ(edit->entities.size(), 1u);
  EXPECT_EQ(edit->entities[0].type, "bold");
  EXPECT_EQ(edit->entities[0].length, 5);
  // The same bad chat id fails an update when it is in `message`, as with id 12 in the test above.
  // In `edited_message` it only leaves the edit unset.
  ASSERT_TRUE((*items)[1].update);
  EXPECT_FALSE((*items)[1].update->edited_message);
  EXPECT_FALSE((*items)[1].update->message);
  // An unreadable edit does not take the good `message` beside it along.
  ASSERT_TRUE((*items)[2].update);
  EXPECT_FALSE((*items)[2].update->edited_message);
  ASSERT_TRUE((*items)[2].update->message);
  EXPECT_EQ((*items)[2].update->message->text, "new");
}

// Without a readable update_id the poller cannot move past an element, so
// the whole batch fails, as does a result that is no array.
TEST(DecodeUpdatesTest, BatchFailures) {
  struct Case {
    std::string result;
    std::string cause;
  };
  // In the third row the element with id 1 is good, yet it is lost with the batch, because the
  // string after it has no id to move past. The index in the cause counts from 0.
  const Case cases[] = {
      {R"({"update_id":1})", "result: cannot decode object as an array"},
      {R"("x")", "result: cannot decode string as an array"},
      {R"([{"update_id":1},"x"])", "[1]: cannot decode string as an object"},
      {R"([{"message":{}}])", "[0].update_id: missing"},
      {R"([{"update_id":"1"}])",
       "[0].update_id: cannot decode string as an integer"},
  };
  for (const Case& c : cases) {
    Result<std::vector<UpdateItem>> items =
        DecodeUpdates("getUpdates", json::parse(c.result));
    ASSERT_FALSE(items) << c.result;
    EXPECT_EQ(items.error().text(),
              "error decode response result for method getUpdates, " + c.cause);
  }
}

// One message with bad Unicode in its text spoils neither its own update nor
// the others of the batch.
TEST(DecodeUpdatesTest, InvalidUnicodeInATextReadsAsReplacement) {
  // The first text holds a real 0xFF byte, which ends at the `z` because that is no hex digit. The
  // second doubles its backslash, so the JSON itself holds the escape of a lone surrogate.
  const std::string body =
      "{\"ok\":true,\"result\":["
      "{\"update_id\":1,\"message\":{\"from\":{\"id\":1},\"text\":\"a\xFFz\"}},"
      "{\"update_id\":2,\"message\":{\"from\":{\"id\":1},\"text\":\"\\ud800\"}}"
      ","
      "{\"update_id\":3,\"message\":{\"from\":{\"id\":1},\"text\":\"ok\"}}]}";
  // The body goes through DecodeEnvelope because json::parse throws on both kinds of invalid
  // Unicode.
  Result<json> result = DecodeEnvelope("getUpdates", body);
  ASSERT_TRUE(result) << result.error().text();
  Result<std::vector<UpdateItem>> items =
      DecodeUpdates("getUpdates", std::move(*result));
  ASSERT_TRUE(items);
  std::vector<std::string> texts;
  for (const UpdateItem& item : *items) {
    ASSERT_TRUE(item.update) << item.update.error().text();
    texts.push_back(item.update->message->text);
  }
  // The bad byte and the lone surrogate each become one U+FFFD, the bytes EF BF BD, and the `a`
  // and `z` around the first are kept.
  EXPECT_EQ(texts,
            (std::vector<std::string>{"a\xEF\xBF\xBDz", "\xEF\xBF\xBD", "ok"}));
}

// The poller reads getUpdates in one pass where it can; every answer must
// read as the document decoders read it, items, errors and kept bodies
// alike, and the common answers must take the one pass.
TEST(DecodeUpdatesAnswerTest, AgreesWithTheDocumentDecoders) {
  struct Case {
    std::string name;
    std::string body;
    bool one_pass;  // whether ScanUpdates reads it
  };
  const std::string text =
      R"({"update_id":9,"message":{"message_id":5,"date":1,"from":{"id":7,)"
      R"("is_bot":false,"first_name":"Ann","language_code":"en"},"chat":{)"
      R"("id":7,"type":"private"},"text":"hi"}})";
  // A row with `one_pass` false is not always a bad answer: the edit, the photo, the text mention
  // and the repeated key all decode, only by way of the document. Nor does every oddity stop the
  // scan: it reads past an entity that is 7, `entities` that is an object and a reply that is an
  // array, but gives up on an entity whose offset is a string.
  const Case cases[] = {
      {"no updates", R"({"ok":true,"result":[]})", true},
      {"texts", R"({"ok":true,"result":[)" + text + "," + text + "]}", true},
      {"entities, a reply, nulls and members of no interest",
       R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":2,)"
       R"("from":null,"chat":{"id":-5,"type":"group","title":"T",)"
       R"("username":null},"text":"see x.org","entities":[{"type":"url",)"
       R"("offset":4,"length":5,"url":null},7,[{}]],"reply_to_message":{)"
       R"("message_id":1,"from":{"id":4242},"text":"Memo created"}},)"
       R"("extra":[{"a":[1,{"b":null}]}]},)"
       R"({"update_id":2,"message":{"text":null,"entities":{"a":1},)"
       R"("reply_to_message":[3]}},{"update_id":3,"poll":{"id":"p"}}]})",
       true},
      {"members in another order, escapes",
       R"({"result":[{"message":{"text":"caf\u00e9 \ud83d\ude00",)"
       R"("message_id":1},"update_id":4}],"ok":true})",
       true},
      {"an edit",
       R"({"ok":true,"result":[{"update_id":1,"edited_message":)"
       R"({"message_id":2,"text":"b"}}]})",
       false},
      {"a photo",
       R"({"ok":true,"result":[{"update_id":1,"message":{)"
       R"("message_id":2,"photo":[{"file_id":"f"}]}}]})",
       false},
      {"a text mention",
       R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":2,)"
       R"("text":"a","entities":[{"type":"text_mention","offset":0,)"
       R"("length":1,"user":{"id":3}}]}}]})",
       false},
      {"a repeated key",
       R"({"ok":true,"result":[{"update_id":1,"message":)"
       R"({"text":"a","text":"b"}}]})",
       false},
      {"invalid UTF-8",
       "{\"ok\":true,\"result\":[{\"update_id\":1,"
       "\"message\":{\"text\":\"a\xff\"}}]}",
       false},
      {"an update_id beyond 64 bits",
       R"({"ok":true,"result":[{"update_id":9223372036854775808}]})", false},
      {"no update_id", R"({"ok":true,"result":[{"message":{}}]})", false},
      {"a message_id with a fraction",
       R"({"ok":true,"result":[{"update_id":1,"message":{)"
       R"("message_id":2.5}}]})",
       false},
      {"a sender of another type",
       R"({"ok":true,"result":[{"update_id":1,"message":{"from":[]}}]})",
       false},
      {"an entity field of another type",
       R"({"ok":true,"result":[{"update_id":1,"message":{"entities":[{)"
       R"("type":"bold","offset":"0"}]}}]})",
       false},
      {"a result of another type", R"({"ok":true,"result":{}})", false},
      {"no result", R"({"ok":true})", false},
      {"a refusal", R"({"ok":false,"error_code":409,"description":"x"})",
       false},
      {"no JSON", "<html>bad gateway</html>", false},
      {"trailing text", R"({"ok":true,"result":[]} x)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this check, a scan that gave up on every body would still pass the comparisons
    // below, since the document route would supply the right items.
    EXPECT_EQ(ScanUpdates(c.body, true).has_value(), c.one_pass);
    const UpdatesAnswer answer = DecodeUpdatesAnswer("getUpdates", c.body,
                                                     /*keep_bodies=*/true);
    Result<json> envelope = DecodeEnvelope("getUpdates", c.body);
    EXPECT_EQ(answer.answered, envelope.has_value());
    // The move empties the envelope's result, so `answered` is compared before it. When the
    // envelope failed, its own error stands as the expected error of the items.
    const Result<std::vector<UpdateItem>> items =
        envelope ? DecodeUpdates("getUpdates", std::move(*envelope), true)
                 : Result<std::vector<UpdateItem>>(Fail(envelope.error()));
    EXPECT_EQ(testing::ItemsText(answer.items, false),
              testing::ItemsText(items, false));
    if (!answer.items) continue;
    for (const UpdateItem& item : *answer.items) {
      if (!item.update) continue;
      // Kept bodies are compared by what they decode to, not as strings, since the one pass keeps
      // the text as sent, with its own spacing and escapes. Items without an update are skipped
      // because there is nothing to compare.
      Result<Update> kept = DecodeKeptUpdate(item.update_id, item.body);
      ASSERT_TRUE(kept) << item.body;
      EXPECT_EQ(testing::UpdateText(*kept), testing::UpdateText(*item.update))
          << item.body;
    }
  }
}

// What the one pass keeps of each element is its text, cut out whole.
TEST(DecodeUpdatesAnswerTest, KeptBodiesAreTheElementsAsSent) {
  // The text contains `]}`, so a cut that counted brackets without regard to strings would end
  // this element too early.
  const std::string a = R"({"update_id":1,"message":{"text":"a]}"}})";
  // The spaces inside the braces belong to the element and must be kept, while the spaces and line
  // break that the answer below puts around the elements must not be.
  const std::string b = "{ \"update_id\" : 2 }";
  const std::string c = R"({"update_id":3,"message":{"message_id":7}})";
  const UpdatesAnswer answer = DecodeUpdatesAnswer(
      "getUpdates",
      R"({"ok":true,"result":[ )" + a + " ,\n" + b + "," + c + " ]}", true);
  ASSERT_TRUE(answer.items);
  ASSERT_EQ(answer.items->size(), 3u);
  EXPECT_EQ((*answer.items)[0].body, a);
  EXPECT_EQ((*answer.items)[1].body, b);
  EXPECT_EQ((*answer.items)[2].body, c);
  // The same element is read again with `keep_bodies` false, and its body stays empty.
  EXPECT_EQ(DecodeUpdatesAnswer("getUpdates",
                                R"({"ok":true,"result":[)" + a + "]}", false)
                .items->front()
                .body,
            "");
}

}  // namespace
}  // namespace tarnwick::telegram
