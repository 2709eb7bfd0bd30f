// The Bot API objects this client reads: the user, chat, message and update
// records, the files that messages carry and getFile's answer, a text's
// formatting entities and a forward's origin, with the fields the bot uses.
// Other fields of Telegram's answers are ignored.
//
// Plain values; a const object may be read from any thread.

#ifndef TARNWICK_TELEGRAM_TYPES_H_
#define TARNWICK_TELEGRAM_TYPES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "telegram/box.h"

namespace tarnwick::telegram {

struct User {
  int64_t id = 0;
  bool is_bot = false;
  std::string first_name;
  std::string last_name;
  std::string username;
};

struct Chat {
  int64_t id = 0;
  std::string type;
  std::string title;     // Of a group or a channel.
  std::string username;  // Of a public group or channel.
};

// One formatted or recognised part of a text or caption. `offset` and
// `length` count UTF-16 code units of the text, as Telegram sends them; a
// hostile client may send any values.
struct MessageEntity {
  std::string type;  // "bold", "text_link", "pre", "hashtag"...
  int64_t offset = 0;
  int64_t length = 0;
  std::string url;              // Of a "text_link".
  Box<User> user;               // Of a "text_mention".
  std::string language;         // Of a "pre", if given.
  std::string custom_emoji_id;  // Of a "custom_emoji".
};

// Where a forwarded message first came from.
struct MessageOrigin {
  std::string type;              // "user", "hidden_user", "chat", "channel".
  User sender_user;              // Of "user".
  std::string sender_user_name;  // Of "hidden_user".
  Chat chat;                     // "chat"'s sender_chat, "channel"'s chat.
  int64_t message_id = 0;        // Of "channel": the post in the channel.
};

// A file that a message carries: one size of a photo, a document, an audio
// file, a voice note, a video, a video note or an animation. The fields
// common to Telegram's file objects; those that a kind lacks stay empty.
struct MediaFile {
  std::string file_id;  // For getFile.
  std::string file_unique_id;
  int64_t file_size = 0;  // In bytes; 0 when not given.
  std::string file_name;  // As the sender named it, if the kind has one.
  std::string mime_type;
  int64_t width = 0;  // Photo sizes and videos.
  int64_t height = 0;
};

// The answer of getFile: where a file can be downloaded.
struct File {
  std::string file_id;
  std::string file_unique_id;
  int64_t file_size = 0;
  std::string file_path;  // Empty when Telegram offers no download.
};

struct Message {
  int64_t message_id = 0;
  std::optional<User> from;
  Chat chat;
  std::string text;     // Empty for messages without text (a photo, a sticker).
  std::string caption;  // Of a photo, a file, a voice note...
  std::vector<MessageEntity> entities;          // Of `text`.
  std::vector<MessageEntity> caption_entities;  // Of `caption`.
  Box<MessageOrigin> forward_origin;            // Set when forwarded.
  // The ID of the message of the same chat that this one replies to.
  std::optional<int64_t> reply_to;
  std::string media_group_id;    // Shared by the items of one album.
  std::vector<MediaFile> photo;  // The sizes of a photo, if it is one.
  Box<MediaFile> document;
  Box<MediaFile> audio;
  Box<MediaFile> voice;
  Box<MediaFile> video;
  Box<MediaFile> video_note;
  Box<MediaFile> animation;
};

// One incoming update: a new message, a new version of an earlier message
// (an edit), or another kind, which leaves both empty. The parts that few
// messages carry are boxed, so that a queued update takes a few hundred
// bytes, not several thousand.
struct Update {
  int64_t update_id = 0;
  std::optional<Message> message;
  Box<Message> edited_message;
};

}  // namespace tarnwick::telegram

#endif  // TARNWICK_TELEGRAM_TYPES_H_
