#include "telegram/decode.h"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <utility>

#include "telegram/updates_scan.h"
#include "text/json_unicode.h"

namespace tarnwick::telegram {
namespace {

using nlohmann::json;

// A failure to decode one field, naming it by its path ("chat.id").
Error FieldError(std::string_view path, std::string_view what) {
  return Error(fmt::format("{}: {}", path, what));
}

// A string at "chat.id" where an integer is wanted gives "chat.id: cannot decode string as an
// integer". Only the JSON type is named, not the value.
Error TypeError(std::string_view path, const json& value,
                std::string_view want) {
  return FieldError(
      path, fmt::format("cannot decode {} as {}", value.type_name(), want));
}

// An empty path is the root and adds no dot: "" and "id" give "id", while "message.chat" and "id"
// give "message.chat.id".
std::string Join(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// The member `key` of the object `obj`, or nullptr when absent or null.
json* Member(json& obj, const char* key) {
  // Treating null as absent here lets the readers below handle both alike. The pointer refers into
  // `obj`, so what it points to can be moved from, and it lives no longer than `obj` does.
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// Absence is success and leaves `out` as it was, so the record's default stands. A caller that
// needs the field must test for it separately, as DecodeUpdates does for `update_id`.
Result<void> ReadInt(json& obj, std::string_view path, const char* key,
                     int64_t& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return {};
  // The parser stores a non-negative integer as unsigned, so the upper bound has to be checked
  // here: 9223372036854775808 is one past the largest int64_t, and get<int64_t> would convert it
  // without an error. A negative integer is stored as int64_t and already fits.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() >
        static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Fail(FieldError(Join(path, key), "integer overflows 64 bits"));
    }
  } else if (!v->is_number_integer()) {
    // Floats end up here, even whole ones such as 1.0, and so do integers too large for the
    // parser's 64-bit types, which it keeps as floats.
    return Fail(TypeError(Join(path, key), *v, "an integer"));
  }
  out = v->get<int64_t>();
  return {};
}

Result<void> ReadBool(json& obj, std::string_view path, const char* key,
                      bool& out) {
  const json* v = Member(obj, key);
  if (v == nullptr) return {};
  // Nothing is coerced: 1 or "true" is a type error.
  if (!v->is_boolean()) return Fail(TypeError(Join(path, key), *v, "a bool"));
  out = v->get<bool>();
  return {};
}

Result<void> ReadString(json& obj, std::string_view path, const char* key,
                        std::string& out) {
  json* v = Member(obj, key);
  if (v == nullptr) return {};
  if (!v->is_string()) return Fail(TypeError(Join(path, key), *v, "a string"));
  // Moving avoids copying long texts but leaves the document's string in a moved-from state, so
  // the same field must not be read a second time.
  out = std::move(v->get_ref<std::string&>());
  return {};
}

// Checks that `value` is an object; null stands for the empty one.
Result<void> ExpectObject(const json& value, std::string_view path) {
  // The path is empty only for the value that a Decode function was given, which is the envelope's
  // `result`, hence the name used in the error.
  if (value.is_object() || value.is_null()) return {};
  return Fail(TypeError(path.empty() ? "result" : path, value, "an object"));
}

Result<User> ReadUser(json& obj, std::string_view path) {
  if (Result<void> r = ExpectObject(obj, path); !r) return Fail(r.error());
  User user;
  if (obj.is_null()) return user;
  // The braced list runs the reads from left to right, and all of them finish before the loop
  // looks at the first outcome. The error reported is therefore that of the first bad field in
  // list order, whatever the order in the JSON.
  for (Result<void> r : {ReadInt(obj, path, "id", user.id),
                         ReadBool(obj, path, "is_bot", user.is_bot),
                         ReadString(obj, path, "first_name", user.first_name),
                         ReadString(obj, path, "last_name", user.last_name),
                         ReadString(obj, path, "username", user.username)}) {
    if (!r) return Fail(r.error());
  }
  return user;
}

Result<Chat> ReadChat(json& obj, std::string_view path) {
  if (Result<void> r = ExpectObject(obj, path); !r) return Fail(r.error());
  Chat chat;
  if (obj.is_null()) return chat;
  for (Result<void> r : {ReadInt(obj, path, "id", chat.id),
                         ReadString(obj, path, "type", chat.type),
                         ReadString(obj, path, "title", chat.title),
                         ReadString(obj, path, "username", chat.username)}) {
    if (!r) return Fail(r.error());
  }
  return chat;
}

// One reader serves documents, audio, voice, video, animations and photo sizes alike. Fields that
// a kind lacks, such as a width for a voice message, keep their defaults.
Result<MediaFile> ReadMediaFile(json& obj, std::string_view path) {
  if (Result<void> r = ExpectObject(obj, path); !r) return Fail(r.error());
  MediaFile file;
  if (obj.is_null()) return file;
  for (Result<void> r :
       {ReadString(obj, path, "file_id", file.file_id),
        ReadString(obj, path, "file_unique_id", file.file_unique_id),
        ReadInt(obj, path, "file_size", file.file_size),
        ReadString(obj, path, "file_name", file.file_name),
        ReadString(obj, path, "mime_type", file.mime_type),
        ReadInt(obj, path, "width", file.width),
        ReadInt(obj, path, "height", file.height)}) {
    if (!r) return Fail(r.error());
  }
  return file;
}

Result<File> ReadFile(json& obj, std::string_view path) {
  if (Result<void> r = ExpectObject(obj, path); !r) return Fail(r.error());
  File file;
  if (obj.is_null()) return file;
  // The `file_path` is taken as it comes; FileUrl is what refuses one that could lead out of the
  // file directory.
  for (Result<void> r :
       {ReadString(obj, path, "file_id", file.file_id),
        ReadString(obj, path, "file_unique_id", file.file_unique_id),
        ReadInt(obj, path, "file_size", file.file_size),
        ReadString(obj, path, "file_path", file.file_path)}) {
    if (!r) return Fail(r.error());
  }
  return file;
}

Result<void> ReadOptionalMediaFile(json& obj, std::string_view path,
                                   const char* key, Box<MediaFile>& out) {
  json* v = Member(obj, key);
  if (v == nullptr) return {};
  Result<MediaFile> file = ReadMediaFile(*v, Join(path, key));
  if (!file) return Fail(file.error());
  out = std::move(*file);
  return {};
}

// Formatting and forwards only decorate a message: a part of them that does
// not decode is left out rather than costing the message. Their error texts
// are never shown, so they carry no path.

Result<MessageEntity> ReadEntity(json& obj) {
  // Unlike ExpectObject this refuses null, so a null element is dropped by ReadEntities instead of
  // becoming an entity with no type or length.
  if (!obj.is_object()) return Fail(TypeError("", obj, "an object"));
  MessageEntity entity;
  for (Result<void> r :
       {ReadString(obj, "", "type", entity.type),
        ReadInt(obj, "", "offset", entity.offset),
        ReadInt(obj, "", "length", entity.length),
        ReadString(obj, "", "url", entity.url),
        ReadString(obj, "", "language", entity.language),
        ReadString(obj, "", "custom_emoji_id", entity.custom_emoji_id)}) {
    if (!r) return Fail(r.error());
  }
  // A `user` that does not decode fails the whole entity, which ReadEntities then leaves out.
  if (json* user = Member(obj, "user")) {
    Result<User> u = ReadUser(*user, "user");
    if (!u) return Fail(u.error());
    entity.user = std::move(*u);
  }
  return entity;
}

// The entities of the array `key`, without those that do not decode.
void ReadEntities(json& obj, const char* key, std::vector<MessageEntity>& out) {
  // Anything but an array counts as no entities, and a bad element costs only itself: of three
  // with the second broken, the first and third are kept in order. No failure reaches the caller.
  json* list = Member(obj, key);
  if (list == nullptr || !list->is_array()) return;
  out.reserve(list->size());
  for (json& element : *list) {
    if (Result<MessageEntity> entity = ReadEntity(element)) {
      out.push_back(std::move(*entity));
    }
  }
}

Result<MessageOrigin> ReadOrigin(json& obj) {
  if (!obj.is_object()) return Fail(TypeError("", obj, "an object"));
  MessageOrigin origin;
  for (Result<void> r :
       {ReadString(obj, "", "type", origin.type),
        ReadString(obj, "", "sender_user_name", origin.sender_user_name),
        ReadInt(obj, "", "message_id", origin.message_id)}) {
    if (!r) return Fail(r.error());
  }
  if (json* user = Member(obj, "sender_user")) {
    Result<User> u = ReadUser(*user, "sender_user");
    if (!u) return Fail(u.error());
    origin.sender_user = std::move(*u);
  }
  // Telegram names the chat `sender_chat` when a message was sent on behalf of a chat and `chat`
  // when it comes from a channel. Both land in the one field, and `sender_chat` wins if both are
  // there.
  json* chat = Member(obj, "sender_chat");
  if (chat == nullptr) chat = Member(obj, "chat");
  if (chat != nullptr) {
    Result<Chat> c = ReadChat(*chat, "chat");
    if (!c) return Fail(c.error());
    origin.chat = std::move(*c);
  }
  return origin;
}

// The caption, the album and the file of a message that carries one.
Result<void> ReadMedia(json& obj, std::string_view path, Message& message) {
  // Unlike entities and forwards, a file that does not decode fails the message, so that it is not
  // handled as if nothing had been attached.
  for (Result<void> r :
       {ReadString(obj, path, "caption", message.caption),
        ReadString(obj, path, "media_group_id", message.media_group_id),
        ReadOptionalMediaFile(obj, path, "document", message.document),
        ReadOptionalMediaFile(obj, path, "audio", message.audio),
        ReadOptionalMediaFile(obj, path, "voice", message.voice),
        ReadOptionalMediaFile(obj, path, "video", message.video),
        ReadOptionalMediaFile(obj, path, "video_note", message.video_note),
        ReadOptionalMediaFile(obj, path, "animation", message.animation)}) {
    if (!r) return Fail(r.error());
  }
  json* photo = Member(obj, "photo");
  if (photo == nullptr) return {};
  const std::string photo_path = Join(path, "photo");
  if (!photo->is_array()) {
    return Fail(TypeError(photo_path, *photo, "an array"));
  }
  message.photo.reserve(photo->size());
  // The index goes into the path, so a bad third size is reported under "message.photo[2]". The
  // first failure ends the loop and fails the message.
  for (size_t i = 0; i < photo->size(); ++i) {
    Result<MediaFile> size =
        ReadMediaFile((*photo)[i], fmt::format("{}[{}]", photo_path, i));
    if (!size) return Fail(size.error());
    message.photo.push_back(std::move(*size));
  }
  return {};
}

Result<Message> ReadMessage(json& obj, std::string_view path) {
  if (Result<void> r = ExpectObject(obj, path); !r) return Fail(r.error());
  Message message;
  if (obj.is_null()) return message;
  if (Result<void> r = ReadInt(obj, path, "message_id", message.message_id);
      !r) {
    return Fail(r.error());
  }
  if (json* from = Member(obj, "from")) {
    Result<User> user = ReadUser(*from, Join(path, "from"));
    if (!user) return Fail(user.error());
    message.from = std::move(*user);
  }
  if (json* chat = Member(obj, "chat")) {
    Result<Chat> c = ReadChat(*chat, Join(path, "chat"));
    if (!c) return Fail(c.error());
    message.chat = std::move(*c);
  }
  if (Result<void> r = ReadString(obj, path, "text", message.text); !r) {
    return Fail(r.error());
  }
  if (Result<void> r = ReadMedia(obj, path, message); !r) {
    return Fail(r.error());
  }
  ReadEntities(obj, "entities", message.entities);
  ReadEntities(obj, "caption_entities", message.caption_entities);
  if (json* origin = Member(obj, "forward_origin")) {
    if (Result<MessageOrigin> o = ReadOrigin(*origin)) {
      message.forward_origin = std::move(*o);
    }
  }
  // Only the ID of the message replied to is read; a reply whose ID does
  // not read is taken as no reply.
  if (json* replied = Member(obj, "reply_to_message");
      replied != nullptr && replied->is_object()) {
    int64_t id = 0;
    if (ReadInt(*replied, "", "message_id", id) &&
        Member(*replied, "message_id") != nullptr) {
      message.reply_to = id;
    }
  }
  return message;
}

// `update_id` is passed in because DecodeUpdates has already read it and needs it even if this
// call fails.
Result<Update> ReadUpdate(json& obj, std::string_view path, int64_t update_id) {
  Update update;
  update.update_id = update_id;
  // A bad `message` fails the update, in contrast to a bad edit below.
  if (json* message = Member(obj, "message")) {
    Result<Message> m = ReadMessage(*message, Join(path, "message"));
    if (!m) return Fail(m.error());
    update.message = std::move(*m);
  }
  // An edit that does not decode is left out, not reported: the update is
  // handled as if it carried none.
  if (json* edited = Member(obj, "edited_message")) {
    Result<Message> m = ReadMessage(*edited, Join(path, "edited_message"));
    if (m) update.edited_message = std::move(*m);
  }
  return update;
}

// Keeps the field's error as the cause under a text that adds the method. It serves failures
// inside `result`; BodyError serves those of the body and its envelope.
Error ResultError(std::string_view method, Error cause) {
  std::string text = fmt::format(
      "error decode response result for method {}, {}", method, cause.text());
  return Error(std::move(text), std::move(cause));
}

Error BodyError(std::string_view method, std::string_view body, Error cause) {
  std::string text =
      fmt::format("error decode response body for method {}, {}, {}", method,
                  body, cause.text());
  return Error(std::move(text), std::move(cause));
}

// The text of a JSON library exception without its "[json.exception...] "
// tag.
std::string ExceptionText(const json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[")) {
    const size_t end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

// The error of an answer with `ok` false.
Error TelegramError(std::string_view method, int64_t code,
                    const std::string& description, int64_t retry_after,
                    int64_t migrate_to_chat_id) {
  // The text joins kind and description, while the cause is the bare kind, such as "forbidden",
  // which stays the same whatever Telegram's wording.
  const auto wrapped = [&](const char* kind) {
    return Error(fmt::format("{}, {}", kind, description), Error(kind));
  };
  switch (code) {
    case 400:
      // Zero means that the answer named no new chat, as DecodeEnvelope starts from zero.
      // Otherwise the new id is put in the text.
      if (migrate_to_chat_id != 0) {
        return Error(fmt::format("bad request: {}: migrate_to_chat_id {}",
                                 description, migrate_to_chat_id));
      }
      return wrapped("bad request");
    case 401:
      return wrapped("unauthorized");
    case 403:
      return wrapped("forbidden");
    case 404:
      return wrapped("not found");
    case 409:
      return wrapped("conflict");
    case 429:
      return Error(fmt::format("too many requests, {}: retry_after {}",
                               description, retry_after));
    // Also taken when the answer had no `error_code`, which then shows as 0.
    default:
      return Error(
          fmt::format("error response from telegram for method {}, {} {}",
                      method, code, description));
  }
}

// Reads an answer as SAX events, building nothing, to show that it is an
// envelope that DecodeEnvelope takes: an object whose `ok` is true and whose
// `description`, `error_code` and `parameters` are absent, null or of their
// types. It gives up at the first value that does not show that; whatever
// it gives up on, DecodeEnvelope words (or, for a later key of the same name
// or repairable Unicode, takes).
class EnvelopeScan {
 public:
  // Whether the events so far ended with the root object and `ok` true.
  bool accepted() const { return ok_ && depth_ == 0; }
  // The result's `message_id`, 0 if it has none.
  int64_t message_id() const { return message_id_; }

  bool null() { return Value(Kind::kNull); }
  bool boolean(bool value) { return Value(value ? Kind::kTrue : Kind::kOther); }
  bool number_integer(json::number_integer_t value) {
    if (InResultMessageId()) message_id_ = value;
    return Value(Kind::kInteger);
  }
  bool number_unsigned(json::number_unsigned_t value) {
    const bool fits =
        value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (fits && InResultMessageId()) message_id_ = static_cast<int64_t>(value);
    return Value(fits ? Kind::kInteger : Kind::kOther);
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    return Value(Kind::kOther);
  }
  bool string(json::string_t&) { return Value(Kind::kString); }
  bool binary(json::binary_t&) { return Value(Kind::kOther); }
  bool start_object(size_t) {
    if (!Value(Kind::kObject)) return false;
    if (depth_ == 1 && field_ == Field::kParameters) in_parameters_ = true;
    if (depth_ == 1 && field_ == Field::kResult) in_result_ = true;
    ++depth_;
    return true;
  }
  bool end_object() {
    if (--depth_ == 1) in_parameters_ = in_result_ = false;
    return true;
  }
  bool start_array(size_t) {
    if (!Value(Kind::kOther)) return false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    return true;
  }
  bool key(json::string_t& key) {
    if (depth_ == 1) {
      field_ = key == "ok"            ? Field::kOk
               : key == "description" ? Field::kDescription
               : key == "error_code"  ? Field::kErrorCode
               : key == "parameters"  ? Field::kParameters
               : key == "result"      ? Field::kResult
                                      : Field::kOther;
    } else if (depth_ == 2 && in_parameters_) {
      field_in_parameters_ =
          key == "retry_after" || key == "migrate_to_chat_id";
    } else if (depth_ == 2 && in_result_) {
      field_is_message_id_ = key == "message_id";
    }
    // As in a parsed document, the last of a repeated key holds.
    if ((depth_ == 1 && field_ == Field::kResult) ||
        (depth_ == 2 && in_result_ && field_is_message_id_)) {
      message_id_ = 0;
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const std::exception&) {
    return false;
  }

 private:
  enum class Kind { kNull, kTrue, kInteger, kString, kObject, kOther };
  enum class Field {
    kOk,
    kDescription,
    kErrorCode,
    kParameters,
    kResult,
    kOther
  };

  bool InResultMessageId() const {
    return depth_ == 2 && in_result_ && field_is_message_id_;
  }

  // Whether a value of `kind` here leaves the envelope one DecodeEnvelope
  // takes.
  bool Value(Kind kind) {
    if (depth_ == 0) return kind == Kind::kObject;
    if (depth_ == 2 && in_parameters_ && field_in_parameters_) {
      return kind == Kind::kNull || kind == Kind::kInteger;
    }
    if (depth_ != 1) return true;
    switch (field_) {
      case Field::kOk:
        ok_ = kind == Kind::kTrue;
        return ok_;
      case Field::kDescription:
        return kind == Kind::kNull || kind == Kind::kString;
      case Field::kErrorCode:
        return kind == Kind::kNull || kind == Kind::kInteger;
      case Field::kParameters:
        return kind == Kind::kNull || kind == Kind::kObject;
      case Field::kResult:
      case Field::kOther:
        return true;
    }
    return true;
  }

  int depth_ = 0;
  Field field_ = Field::kOther;       // Of the last key of the root object.
  bool in_parameters_ = false;        // Within the root's `parameters` object.
  bool field_in_parameters_ = false;  // Of its last key.
  bool in_result_ = false;            // Within the root's `result` object.
  bool field_is_message_id_ = false;  // Of its last key.
  int64_t message_id_ = 0;
  bool ok_ = false;
};

}  // namespace

Result<json> DecodeEnvelope(std::string_view method, std::string_view body) {
  // Telegram relays what clients send; a string with invalid Unicode in it
  // must not make the whole batch unreadable. A strict parse refuses exactly
  // such strings, so the repair, which copies the whole body, is needed only
  // when it fails.
  json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // Any syntax error comes here, not just bad Unicode. The second parse may throw, and its
  // exception supplies the text that the first one, run without exceptions, did not give.
  if (doc.is_discarded()) {
    try {
      doc = json::parse(text::ReplaceInvalidUnicodeInJson(body));
    } catch (const json::exception& e) {
      return Fail(BodyError(method, body, Error(ExceptionText(e))));
    }
  }
  if (!doc.is_object()) {
    return Fail(
        BodyError(method, body, TypeError("envelope", doc, "an object")));
  }
  // Stays false when `ok` is absent or null, so such an answer is treated as an error from
  // Telegram, not as a success.
  bool ok = false;
  std::string description;
  int64_t error_code = 0;
  int64_t retry_after = 0;
  int64_t migrate_to_chat_id = 0;
  for (Result<void> r : {ReadBool(doc, "", "ok", ok),
                         ReadString(doc, "", "description", description),
                         ReadInt(doc, "", "error_code", error_code)}) {
    if (!r) return Fail(BodyError(method, body, r.error()));
  }
  // The parameters are checked even when `ok` is true, so a malformed envelope is reported as such
  // before `ok` is considered. EnvelopeScan has to keep to the same rules.
  if (json* params = Member(doc, "parameters")) {
    if (!params->is_object()) {
      return Fail(BodyError(method, body,
                            TypeError("parameters", *params, "an object")));
    }
    for (Result<void> r :
         {ReadInt(*params, "parameters", "retry_after", retry_after),
          ReadInt(*params, "parameters", "migrate_to_chat_id",
                  migrate_to_chat_id)}) {
      if (!r) return Fail(BodyError(method, body, r.error()));
    }
  }
  if (!ok) {
    return Fail(TelegramError(method, error_code, description, retry_after,
                              migrate_to_chat_id));
  }
  json* result = Member(doc, "result");
  // A missing `result` becomes null, which the record readers take as an empty object and
  // DecodeUpdates as an empty list. Moving is fine because `doc` ends with this call.
  return result == nullptr ? json() : std::move(*result);
}

Result<int64_t> CheckEnvelope(std::string_view method, std::string_view body) {
  EnvelopeScan scan;
  bool scanned = false;
  try {
    scanned = json::sax_parse(body, &scan) && scan.accepted();
  } catch (const json::exception&) {
    scanned = false;
  }
  if (scanned) return scan.message_id();
  Result<json> result = DecodeEnvelope(method, body);
  if (!result) return Fail(result.error());
  int64_t message_id = 0;
  if (result->is_object()) (void)ReadInt(*result, "", "message_id", message_id);
  return message_id;
}

// The empty path makes error paths start at the record's own fields: a bad id reads "id: cannot
// decode string as an integer" after the method's name.
Result<User> DecodeUser(std::string_view method, json result) {
  Result<User> user = ReadUser(result, "");
  if (!user) return Fail(ResultError(method, user.error()));
  return user;
}

Result<Message> DecodeMessage(std::string_view method, json result) {
  Result<Message> message = ReadMessage(result, "");
  if (!message) return Fail(ResultError(method, message.error()));
  return message;
}

Result<File> DecodeFile(std::string_view method, json result) {
  Result<File> file = ReadFile(result, "");
  if (!file) return Fail(ResultError(method, file.error()));
  return file;
}

Result<std::vector<UpdateItem>> DecodeUpdates(std::string_view method,
                                              json result, bool keep_bodies) {
  std::vector<UpdateItem> items;
  if (result.is_null()) return items;
  if (!result.is_array()) {
    return Fail(ResultError(method, TypeError("result", result, "an array")));
  }
  items.reserve(result.size());
  for (size_t i = 0; i < result.size(); ++i) {
    json& element = result[i];
    const std::string path = fmt::format("[{}]", i);
    if (!element.is_object()) {
      return Fail(ResultError(method, TypeError(path, element, "an object")));
    }
    int64_t update_id = 0;
    if (Result<void> r = ReadInt(element, path, "update_id", update_id); !r) {
      return Fail(ResultError(method, r.error()));
    }
    if (Member(element, "update_id") == nullptr) {
      return Fail(
          ResultError(method, FieldError(Join(path, "update_id"), "missing")));
    }
    // Before decoding, which moves the element's strings out. Its strings
    // are valid UTF-8 by now, repaired as the body was parsed.
    std::string body;
    if (keep_bodies) {
      body = element.dump(-1, ' ', false, json::error_handler_t::replace);
    }
    items.push_back(
        {update_id, ReadUpdate(element, "", update_id), std::move(body)});
  }
  return items;
}

UpdatesAnswer DecodeUpdatesAnswer(std::string_view method,
                                  std::string_view body, bool keep_bodies) {
  if (std::optional<std::vector<UpdateItem>> items =
          ScanUpdates(body, keep_bodies)) {
    return {.answered = true, .items = std::move(*items)};
  }
  Result<json> result = DecodeEnvelope(method, body);
  if (!result) return {.answered = false, .items = Fail(result.error())};
  return {.answered = true,
          .items = DecodeUpdates(method, std::move(*result), keep_bodies)};
}

Result<Update> DecodeKeptUpdate(int64_t update_id, std::string_view body) {
  json element = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (element.is_discarded() || !element.is_object()) {
    return Fail("a kept update is no JSON object");
  }
  return ReadUpdate(element, "", update_id);
}

}  // namespace tarnwick::telegram
