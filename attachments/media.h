// Media picks the file that a message carries and names it for the note
// server: its kind, the resource's file name and its content type.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_ATTACHMENTS_MEDIA_H_
#define TARNWICK_ATTACHMENTS_MEDIA_H_

#include <optional>
#include <string>
#include <string_view>

#include "telegram/types.h"

namespace tarnwick::attachments {

// The file of a message and what kind of file it is.
struct Media {
  std::string_view kind;  // "photo", "document", "audio", "voice", ...
  const telegram::MediaFile* file;  // Points into the message.
};

// The file that `message` carries: the largest size of a photo, or its
// animation (which Telegram also sends as a document), document, video,
// video note, audio file or voice note. Nothing for a message without one
// (a text, a sticker, a location).
std::optional<Media> MediaOf(const telegram::Message& message);

// The resource's file name: the sender's own file name when it shows
// anything but blanks and dots, with path separators, control characters,
// line separators, bidirectional controls and invalid UTF-8 replaced by "_";
// otherwise the kind, "_", the file_unique_id and the extension of
// `file_path` (from getFile), as in "photo_AQADq3.jpg". Either is cut to at
// most 255 bytes on a character boundary, keeping its extension.
std::string ResourceFilename(const Media& media, std::string_view file_path);

// The resource's type: the file's MIME type when it has a well-formed one,
// otherwise the type that the extension of `filename` stands for, otherwise
// "application/octet-stream".
std::string ResourceType(const Media& media, std::string_view filename);

}  // namespace tarnwick::attachments

#endif  // TARNWICK_ATTACHMENTS_MEDIA_H_
