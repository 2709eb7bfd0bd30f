/*
 * Flattens a decoded update into lines of name=value, so that two updates can be compared as plain
 * strings. The helpers append to one string and pass a growing path down as the name, which gives
 * names such as message.entities[0].type. A part that is absent writes no line, while a part that
 * is present writes all its lines, empty values included, so the two cases stay apart. The order
 * of the lines is fixed by the code and by the order of the vectors.
 */
#include "telegram/update_text.h"

#include <fmt/format.h>

namespace tarnwick::telegram::testing {
namespace {

// The {:?} format quotes the text and escapes line breaks and quotes, so a value stays on one line
// and cannot pass for another field.
void Add(std::string& out, std::string_view name, std::string_view value) {
  fmt::format_to(std::back_inserter(out), "{}={:?}\n", name, value);
}
// Numbers stand bare: the number 5 gives id=5, while the text 5 gives text="5".
void Add(std::string& out, std::string_view name, int64_t value) {
  fmt::format_to(std::back_inserter(out), "{}={}\n", name, value);
}

void AddUser(std::string& out, std::string_view name, const User& user) {
  Add(out, fmt::format("{}.id", name), user.id);
  Add(out, fmt::format("{}.is_bot", name), user.is_bot ? 1 : 0);
  Add(out, fmt::format("{}.first_name", name), user.first_name);
  Add(out, fmt::format("{}.last_name", name), user.last_name);
  Add(out, fmt::format("{}.username", name), user.username);
}

// A message holds its chat by value, so there is no absent case: a chat that was not read shows
// its default values.
void AddChat(std::string& out, std::string_view name, const Chat& chat) {
  Add(out, fmt::format("{}.id", name), chat.id);
  Add(out, fmt::format("{}.type", name), chat.type);
  Add(out, fmt::format("{}.title", name), chat.title);
  Add(out, fmt::format("{}.username", name), chat.username);
}

// A null `file` writes nothing, which keeps a missing file apart from one whose fields are all
// empty.
void AddFile(std::string& out, std::string_view name, const MediaFile* file) {
  if (file == nullptr) return;
  Add(out, fmt::format("{}.file_id", name), file->file_id);
  Add(out, fmt::format("{}.file_unique_id", name), file->file_unique_id);
  Add(out, fmt::format("{}.file_size", name), file->file_size);
  Add(out, fmt::format("{}.file_name", name), file->file_name);
  Add(out, fmt::format("{}.mime_type", name), file->mime_type);
  Add(out, fmt::format("{}.width", name), file->width);
  Add(out, fmt::format("{}.height", name), file->height);
}

void AddEntities(std::string& out, std::string_view name,
                 const std::vector<MessageEntity>& entities) {
  for (size_t i = 0; i < entities.size(); ++i) {
    const MessageEntity& e = entities[i];
    const std::string at = fmt::format("{}[{}]", name, i);
    Add(out, at + ".type", e.type);
    Add(out, at + ".offset", e.offset);
    Add(out, at + ".length", e.length);
    Add(out, at + ".url", e.url);
    Add(out, at + ".language", e.language);
    Add(out, at + ".custom_emoji_id", e.custom_emoji_id);
    if (e.user) AddUser(out, at + ".user", *e.user);
  }
}

void AddMessage(std::string& out, std::string_view name, const Message& m) {
  Add(out, fmt::format("{}.message_id", name), m.message_id);
  if (m.from) AddUser(out, fmt::format("{}.from", name), *m.from);
  AddChat(out, fmt::format("{}.chat", name), m.chat);
  Add(out, fmt::format("{}.text", name), m.text);
  Add(out, fmt::format("{}.caption", name), m.caption);
  AddEntities(out, fmt::format("{}.entities", name), m.entities);
  AddEntities(out, fmt::format("{}.caption_entities", name),
              m.caption_entities);
  // Sender and chat are both written whatever the origin's type, so a value read into the wrong
  // one shows up.
  if (const MessageOrigin* o = m.forward_origin.get()) {
    const std::string at = fmt::format("{}.forward_origin", name);
    Add(out, at + ".type", o->type);
    AddUser(out, at + ".sender_user", o->sender_user);
    Add(out, at + ".sender_user_name", o->sender_user_name);
    AddChat(out, at + ".chat", o->chat);
    Add(out, at + ".message_id", o->message_id);
  }
  // No line when there is no reply, which differs from a reply to message 0.
  if (m.reply_to) Add(out, fmt::format("{}.reply_to", name), *m.reply_to);
  Add(out, fmt::format("{}.media_group_id", name), m.media_group_id);
  for (size_t i = 0; i < m.photo.size(); ++i) {
    AddFile(out, fmt::format("{}.photo[{}]", name, i), &m.photo[i]);
  }
  AddFile(out, fmt::format("{}.document", name), m.document.get());
  AddFile(out, fmt::format("{}.audio", name), m.audio.get());
  AddFile(out, fmt::format("{}.voice", name), m.voice.get());
  AddFile(out, fmt::format("{}.video", name), m.video.get());
  AddFile(out, fmt::format("{}.video_note", name), m.video_note.get());
  AddFile(out, fmt::format("{}.animation", name), m.animation.get());
}

}  // namespace

std::string UpdateText(const Update& update) {
  std::string out;
  Add(out, "update_id", update.update_id);
  if (update.message) AddMessage(out, "message", *update.message);
  if (const Message* edited = update.edited_message.get()) {
    AddMessage(out, "edited_message", *edited);
  }
  return out;
}

// A batch that failed as a whole gives a single error line; otherwise one update that failed to
// decode does not hide the others.
std::string ItemsText(const Result<std::vector<UpdateItem>>& items,
                      bool bodies) {
  if (!items) return "error: " + items.error().text() + "\n";
  std::string out;
  for (const UpdateItem& item : *items) {
    // The item's own ID is written apart from the update, since it is there even when the update
    // is an error.
    Add(out, "item", item.update_id);
    out += item.update ? UpdateText(*item.update)
                       : "error: " + item.update.error().text() + "\n";
    // Optional because ScanUpdates keeps an element's text as sent, which another decoder's body
    // need not match byte for byte.
    if (bodies) Add(out, "body", item.body);
  }
  return out;
}

}  // namespace tarnwick::telegram::testing
