/*
 * Drives nlohmann's event parser over the body and builds the items straight from its events. Scan
 * keeps a stack of the open objects and arrays it reads: key() notes which field comes next,
 * Scalar() or Open() takes the value for it, and Close() hands a finished part to its parent. A
 * value of no interest is passed over by counting its nesting. A Cursor shares one read position
 * with Scan, which uses it to cut an update's text out of the body. An event that returns false
 * ends the parse, and ScanUpdates then drops what was built and returns nullopt.
 */
#include "telegram/updates_scan.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace tarnwick::telegram {
namespace {

using nlohmann::json;

// An iterator over the body that records how far the parser has read it,
// so that an element's text can be cut out of the body when it ends.
class Cursor {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Both pointers are borrowed. Copies of a Cursor share `read`, so the position is reported even
  // when the parser advances a copy of its own.
  Cursor(const char* at, const char** read) : at_(at), read_(read) {}
  reference operator*() const { return *at_; }
  // After a step the shared position is one past the character just consumed; Open and Close rely
  // on this.
  Cursor& operator++() {
    *read_ = ++at_;
    return *this;
  }
  Cursor operator++(int) {
    Cursor before = *this;
    ++*this;
    return before;
  }
  // Only the place in the text counts. The end cursor is compared but not advanced, so it does not
  // disturb the shared position.
  bool operator==(const Cursor& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** read_;
};

// The objects and arrays the scan builds from.
enum class Frame {
  kRoot,
  kResult,  // the array of updates
  kUpdate,
  kMessage,
  kFrom,
  kChat,
  kEntities,  // the array
  kEntity,
  kReply,
};

// What the last key of an object names. kSkip: a member the decoders never
// read; kLeave: one the scan leaves to them.
enum class Field {
  kSkip,
  kLeave,
  kOk,
  kResult,
  kUpdateId,
  kMessage,
  kMessageId,
  kFrom,
  kChat,
  kText,
  kEntities,
  kReply,
  kId,
  kIsBot,
  kFirstName,
  kLastName,
  kUsername,
  kType,
  kTitle,
  kOffset,
  kLength,
  kUrl,
  kLanguage,
  kCustomEmojiId,
};

// Each a bit of an object's seen keys.
static_assert(static_cast<int>(Field::kCustomEmojiId) < 32);

struct Key {
  std::string_view name;
  Field field;
};

// In these tables a kLeave name ends the scan at the key, whatever its value, and a name that is
// not listed is passed over. A member that the decoders begin to read must therefore be listed
// here, or the scan would silently lose it.
constexpr Key kRootKeys[] = {{"ok", Field::kOk},
                             {"result", Field::kResult},
                             {"description", Field::kLeave},
                             {"error_code", Field::kLeave},
                             {"parameters", Field::kLeave}};
// An update of another kind still becomes an item, with its ID and no message, because its member
// is not listed.
constexpr Key kUpdateKeys[] = {{"update_id", Field::kUpdateId},
                               {"message", Field::kMessage},
                               {"edited_message", Field::kLeave}};
constexpr Key kMessageKeys[] = {{"message_id", Field::kMessageId},
                                {"from", Field::kFrom},
                                {"chat", Field::kChat},
                                {"text", Field::kText},
                                {"entities", Field::kEntities},
                                {"reply_to_message", Field::kReply},
                                {"caption", Field::kLeave},
                                {"caption_entities", Field::kLeave},
                                {"media_group_id", Field::kLeave},
                                {"photo", Field::kLeave},
                                {"document", Field::kLeave},
                                {"audio", Field::kLeave},
                                {"voice", Field::kLeave},
                                {"video", Field::kLeave},
                                {"video_note", Field::kLeave},
                                {"animation", Field::kLeave},
                                {"forward_origin", Field::kLeave}};
constexpr Key kUserKeys[] = {{"id", Field::kId},
                             {"is_bot", Field::kIsBot},
                             {"first_name", Field::kFirstName},
                             {"last_name", Field::kLastName},
                             {"username", Field::kUsername}};
constexpr Key kChatKeys[] = {{"id", Field::kId},
                             {"type", Field::kType},
                             {"title", Field::kTitle},
                             {"username", Field::kUsername}};
constexpr Key kEntityKeys[] = {
    {"type", Field::kType},         {"offset", Field::kOffset},
    {"length", Field::kLength},     {"url", Field::kUrl},
    {"language", Field::kLanguage}, {"custom_emoji_id", Field::kCustomEmojiId},
    {"user", Field::kLeave}};
// The rest of the replied-to message is passed over, so a photo or a further reply inside it does
// not end the scan.
constexpr Key kReplyKeys[] = {{"message_id", Field::kMessageId}};

template <size_t N>
Field Find(const Key (&keys)[N], std::string_view name) {
  for (const Key& key : keys) {
    if (key.name == name) return key.field;
  }
  return Field::kSkip;
}

class Scan {
 public:
  Scan(const char* const* read, bool keep_bodies)
      : read_(read), keep_bodies_(keep_bodies) {}

  // Whether the whole answer was read; the items are then taken once.
  bool done() const { return done_; }
  // Moves the items out, so it is of use once, and only after done() is true.
  std::vector<UpdateItem> TakeItems() { return std::move(items_); }

  // The parser's events. A false return ends the parse: the answer is left
  // to the document decoders.
  bool null() { return Scalar(Value{.kind = Kind::kNull}); }
  bool boolean(bool value) {
    return Scalar(Value{.kind = Kind::kBool, .boolean = value});
  }
  bool number_integer(json::number_integer_t value) {
    return Scalar(Value{.kind = Kind::kInteger, .integer = value});
  }
  // The parser reports 7 here and -7 to number_integer; both become kInteger.
  bool number_unsigned(json::number_unsigned_t value) {
    // Beyond int64_t, wherever it stands: the decoders refuse it where read.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      // Tested before skipping_, so 9223372036854775808 ends the scan even inside a value that is
      // otherwise passed over.
      return false;
    }
    return Scalar(
        Value{.kind = Kind::kInteger, .integer = static_cast<int64_t>(value)});
  }
  // Kept as kOther, which ReadInt and ReadString refuse: 1.0 as a message_id ends the scan, but
  // under an unlisted key it does no harm.
  bool number_float(json::number_float_t, const json::string_t&) {
    return Scalar(Value{.kind = Kind::kOther});
  }
  // The parser lets its string be moved from, which is why ReadString can take the text without a
  // copy.
  bool string(json::string_t& value) {
    return Scalar(Value{.kind = Kind::kString, .string = &value});
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(size_t) { return Open(/*object=*/true); }
  bool start_array(size_t) { return Open(/*object=*/false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(json::string_t& name) {
    // Keys inside a skipped value belong to no Level; handling them would overwrite the field of
    // the enclosing object.
    if (skipping_ > 0) return true;
    Level& level = stack_.back();
    switch (level.frame) {
      case Frame::kRoot:
        level.field = Find(kRootKeys, name);
        break;
      case Frame::kUpdate:
        level.field = Find(kUpdateKeys, name);
        break;
      case Frame::kMessage:
        level.field = Find(kMessageKeys, name);
        break;
      case Frame::kFrom:
        level.field = Find(kUserKeys, name);
        break;
      case Frame::kChat:
        level.field = Find(kChatKeys, name);
        break;
      case Frame::kEntity:
        level.field = Find(kEntityKeys, name);
        break;
      case Frame::kReply:
        level.field = Find(kReplyKeys, name);
        break;
      case Frame::kResult:
      case Frame::kEntities:
        return false;
    }
    if (level.field == Field::kLeave) return false;
    // Returns before `seen` is touched, so an unlisted key may repeat.
    if (level.field == Field::kSkip) return true;
    // A repeated key: a parsed document keeps the last.
    if ((level.seen & Bit(level.field)) != 0) return false;
    level.seen |= Bit(level.field);
    return true;
  }
  bool parse_error(size_t, const std::string&, const std::exception&) {
    return false;
  }

 private:
  enum class Kind { kNull, kBool, kInteger, kString, kOther };
  struct Value {
    Kind kind;
    bool boolean = false;
    int64_t integer = 0;
    json::string_t* string = nullptr;
  };
  // One open object or array. `seen` starts empty with each, so the same key in two updates is no
  // repetition.
  struct Level {
    Frame frame;
    // Arrays have no keys, so in kResult and kEntities this stays kSkip without meaning an unread
    // member. Scalar and Open must check the frame as well.
    Field field = Field::kSkip;
    uint32_t seen = 0;
  };

  // Reads a string or null into `out`.
  static bool ReadString(const Value& value, std::string& out) {
    // Null leaves `out` at the default it got when its object was opened; another type returns
    // false and ends the parse.
    if (value.kind == Kind::kString) out = std::move(*value.string);
    return value.kind == Kind::kString || value.kind == Kind::kNull;
  }
  static bool ReadInt(const Value& value, int64_t& out) {
    if (value.kind == Kind::kInteger) out = value.integer;
    return value.kind == Kind::kInteger || value.kind == Kind::kNull;
  }

  // Takes a value that is neither object nor array. True means carry on, whether the value was
  // stored or ignored.
  bool Scalar(const Value& value) {
    if (skipping_ > 0) return true;
    // The whole body is a bare value, such as a number, and no answer.
    if (stack_.empty()) return false;
    const Level& level = stack_.back();
    if (level.field == Field::kSkip && level.frame != Frame::kResult &&
        level.frame != Frame::kEntities) {
      return true;
    }
    switch (level.frame) {
      case Frame::kRoot:
        // Only `ok` being true passes. A `result` that is null or another scalar also ends here.
        return level.field == Field::kOk && value.kind == Kind::kBool &&
               value.boolean;
      case Frame::kResult:
        return false;
      case Frame::kUpdate:
        if (level.field == Field::kUpdateId) {
          update_.update_id = value.integer;
          // Stricter than ReadInt: an update must have an ID, so null is refused.
          return value.kind == Kind::kInteger;
        }
        return value.kind == Kind::kNull;  // the message
      case Frame::kMessage: {
        // The message exists here, since Open creates it before pushing kMessage.
        Message& message = *update_.message;
        switch (level.field) {
          case Field::kMessageId:
            return ReadInt(value, message.message_id);
          case Field::kText:
            return ReadString(value, message.text);
          case Field::kEntities:
          case Field::kReply:
            return true;  // of no type that is read: ignored
          default:
            return value.kind == Kind::kNull;  // the sender or the chat
        }
      }
      case Frame::kFrom:
        switch (level.field) {
          case Field::kId:
            return ReadInt(value, user_.id);
          case Field::kIsBot:
            if (value.kind == Kind::kBool) user_.is_bot = value.boolean;
            return value.kind == Kind::kBool || value.kind == Kind::kNull;
          case Field::kFirstName:
            return ReadString(value, user_.first_name);
          case Field::kLastName:
            return ReadString(value, user_.last_name);
          // Only the username is left, as key() lets through no field outside kUserKeys. A field
          // added to that table needs a case of its own, or its value would land in the username;
          // the chat and entity switches below work the same way.
          default:
            return ReadString(value, user_.username);
        }
      case Frame::kChat:
        switch (level.field) {
          case Field::kId:
            return ReadInt(value, chat_.id);
          case Field::kType:
            return ReadString(value, chat_.type);
          case Field::kTitle:
            return ReadString(value, chat_.title);
          default:
            return ReadString(value, chat_.username);
        }
      case Frame::kEntities:
        return true;  // an entity that is no object is left out
      case Frame::kEntity:
        switch (level.field) {
          case Field::kType:
            return ReadString(value, entity_.type);
          case Field::kOffset:
            return ReadInt(value, entity_.offset);
          case Field::kLength:
            return ReadInt(value, entity_.length);
          case Field::kUrl:
            return ReadString(value, entity_.url);
          case Field::kLanguage:
            return ReadString(value, entity_.language);
          default:
            return ReadString(value, entity_.custom_emoji_id);
        }
      case Frame::kReply:
        // Null leaves reply_to_ empty, and Close then sets no reply.
        if (value.kind == Kind::kInteger) reply_to_ = value.integer;
        return value.kind == Kind::kInteger || value.kind == Kind::kNull;
    }
    return false;
  }

  // An object or an array begins: the frame it opens, skipped, or left.
  bool Open(bool object) {
    // Counts depth so that Close can tell where the skipped value ends: for [[1],{}] the count
    // goes 1, 2, 1, 2, 1, 0.
    if (skipping_ > 0) {
      ++skipping_;
      return true;
    }
    if (stack_.empty()) {
      if (!object) return false;
      stack_.push_back({Frame::kRoot});
      return true;
    }
    // A reference into stack_, which the push_back below may invalidate; it must not be used after
    // that.
    const Level& level = stack_.back();
    std::optional<Frame> frame;
    switch (level.frame) {
      case Frame::kRoot:
        if (level.field == Field::kResult && !object) frame = Frame::kResult;
        break;
      case Frame::kResult:
        if (object) {
          frame = Frame::kUpdate;
          // Starts each update afresh, since Close moved the previous one away.
          update_ = Update{};
          // The event comes right after the opening brace is read, so the brace is one back. In
          // {"result":[{"update_id":1}]} the position is 12 and the element begins at 11.
          element_begin_ = *read_ - 1;
        }
        break;
      case Frame::kUpdate:
        if (level.field == Field::kMessage && object) {
          frame = Frame::kMessage;
          // Present from here on, so an empty message object still gives a message, with default
          // fields.
          update_.message.emplace();
        }
        break;
      case Frame::kMessage:
        if (level.field == Field::kFrom && object) {
          frame = Frame::kFrom;
          user_ = User{};
        } else if (level.field == Field::kChat && object) {
          frame = Frame::kChat;
          chat_ = Chat{};
        } else if (level.field == Field::kEntities && !object) {
          frame = Frame::kEntities;
        } else if (level.field == Field::kReply && object) {
          frame = Frame::kReply;
          reply_to_.reset();
        } else if (level.field == Field::kEntities ||
                   level.field == Field::kReply) {
          ++skipping_;  // of no type that is read: ignored
          return true;
        }
        break;
      case Frame::kEntities:
        if (object) {
          frame = Frame::kEntity;
          entity_ = MessageEntity{};
        } else {
          ++skipping_;  // an entity that is no object is left out
          return true;
        }
        break;
      case Frame::kFrom:
      case Frame::kChat:
      case Frame::kEntity:
      case Frame::kReply:
        break;
    }
    if (frame) {
      stack_.push_back({*frame});
      return true;
    }
    // Within a frame, a member of no interest; anything else is a value of
    // another type than the decoders read.
    if (level.field == Field::kSkip && level.frame != Frame::kResult) {
      ++skipping_;
      return true;
    }
    return false;
  }

  // An object or an array ends: what its frame built goes to its parent.
  // A key is seen only with a value that reads, since any other ends the
  // parse.
  bool Close() {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    // Copied out first, because pop_back destroys the level.
    const Frame frame = stack_.back().frame;
    const uint32_t seen = stack_.back().seen;
    stack_.pop_back();
    switch (frame) {
      case Frame::kRoot:
        // Both keys must have come, in either order. An empty `result` is a full answer with no
        // items.
        done_ =
            (seen & Bit(Field::kOk)) != 0 && (seen & Bit(Field::kResult)) != 0;
        return done_;
      case Frame::kResult:
        return true;
      case Frame::kUpdate:
        // Without an ID there is nothing to file the update under, so the whole answer is left to
        // the decoders.
        if ((seen & Bit(Field::kUpdateId)) == 0) return false;
        // The closing brace has just been read, so the range ends one past it: the element
        // {"update_id":1} that begins at 11 ends at 26, which gives its 15 characters.
        items_.push_back({update_.update_id, std::move(update_),
                          keep_bodies_ ? std::string(element_begin_, *read_)
                                       : std::string()});
        return true;
      case Frame::kMessage:
        return true;
      case Frame::kFrom:
        update_.message->from = std::move(user_);
        return true;
      case Frame::kChat:
        update_.message->chat = std::move(chat_);
        return true;
      case Frame::kEntities:
        return true;
      case Frame::kEntity:
        // Entities are appended as they close, so they keep the order of the text.
        update_.message->entities.push_back(std::move(entity_));
        return true;
      case Frame::kReply:
        if (reply_to_) update_.message->reply_to = reply_to_;
        return true;
    }
    return false;
  }

  // kOk is 2 and kResult is 3, so a complete root has the bits 4 and 8 set.
  static uint32_t Bit(Field field) {
    return uint32_t{1} << static_cast<int>(field);
  }

  const char* const* read_;
  const bool keep_bodies_;
  // The open frames, innermost last. It does not change while skipping_ is above 0.
  std::vector<Level> stack_;
  int skipping_ = 0;  // nesting within a value of no interest
  bool done_ = false;
  // What is being built.
  Update update_;
  // Points into the caller's body, and has meaning only while an update is open.
  const char* element_begin_ = nullptr;
  User user_;
  Chat chat_;
  MessageEntity entity_;
  std::optional<int64_t> reply_to_;
  std::vector<UpdateItem> items_;
};

}  // namespace

std::optional<std::vector<UpdateItem>> ScanUpdates(std::string_view body,
                                                   bool keep_bodies) {
  // Shared by the scan and both cursors, so it has to outlive them.
  const char* read = body.data();
  Scan scan(&read, keep_bodies);
  const Cursor begin(body.data(), &read);
  const Cursor end(body.data() + body.size(), &read);
  try {
    // The parser's own result matters even when done() is true: text after the closing brace fails
    // the parse once the root has already closed. An empty body fails too.
    if (!json::sax_parse(begin, end, &scan) || !scan.done()) {
      return std::nullopt;
    }
  } catch (const json::exception&) {
    return std::nullopt;
  }
  return scan.TakeItems();
}

}  // namespace tarnwick::telegram
