#include "attachments/media.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "text/utf8.h"

namespace tarnwick::attachments {
namespace {

using telegram::MediaFile;

// Telegram's photo sizes, compared by area, then by bytes; a later size
// wins a tie.
const MediaFile* LargestSize(const std::vector<MediaFile>& sizes) {
  const MediaFile* best = nullptr;
  for (const MediaFile& size : sizes) {
    // The product in 128 bits: the sizes are Telegram's numbers, and no
    // number it sends may overflow.
    const auto key = [](const MediaFile& f) {
      return std::pair(static_cast<__int128>(f.width) * f.height, f.file_size);
    };
    if (best == nullptr || key(size) >= key(*best)) best = &size;
  }
  return best;
}

// The extension of the last segment of `path`, without its dot: up to ten
// letters and digits, or nothing.
std::string_view Extension(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  const std::string_view ext = path.substr(dot + 1);
  if (ext.empty() || ext.size() > 10) return {};
  const bool alnum = std::all_of(ext.begin(), ext.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
  return alnum ? ext : std::string_view();
}

// The longest file name that common file systems store: 255 bytes.
constexpr size_t kMaxNameBytes = 255;

// True for a character that a file name must not hold: a path separator, a
// control character (C0, DEL, C1), a line or paragraph separator, or a mark,
// embedding, override or isolate that reorders how the name is shown
// ("report\u202Efdp.exe" shows as "reportexe.pdf"); also for a byte of no
// UTF-8 sequence.
bool Unsafe(char32_t r) {
  return r == '/' || r == '\\' || r < 0x20 || (r >= 0x7F && r <= 0x9F) ||
         r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069) ||
         r == text::kInvalidRune;
}

// True for a character that shows nothing by itself: white space, a dot,
// and the invisible format characters (soft hyphen, zero-width spaces and
// joiners, word joiner, invisible operators, byte order mark).
bool Invisible(char32_t r) {
  return text::IsWhiteSpace(r) || r == '.' || r == 0xAD || r == 0x034F ||
         r == 0x180E || (r >= 0x200B && r <= 0x200D) ||
         (r >= 0x2060 && r <= 0x2064) || r == 0xFEFF;
}

// `name` cut to at most kMaxNameBytes on a character boundary, keeping its
// extension. `name` is valid UTF-8.
std::string Shorten(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  const std::string_view ext = Extension(name);
  std::string tail;
  if (!ext.empty()) tail.append(1, '.').append(ext);
  size_t cut = kMaxNameBytes - tail.size();
  // Back off to the lead byte of a character, never into its middle.
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) {
    --cut;
  }
  name.resize(cut);
  return name + tail;
}

// `name` with each character that could steer a path, break a line or
// disguise the name replaced by "_", cut to a length that file systems
// store; empty when nothing in it is visible.
std::string Clean(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool visible = false;
  for (size_t i = 0; i < name.size();) {
    size_t width = 1;
    const char32_t r = text::DecodeRune(name.substr(i), width);
    if (Unsafe(r)) {
      out += '_';
    } else {
      out.append(name.substr(i, width));
      visible = visible || !Invisible(r);
    }
    i += width;
  }
  return visible ? Shorten(std::move(out)) : std::string();
}

// A MIME type of the form type/subtype, each a token of RFC 2045.
bool WellFormedType(std::string_view type) {
  const size_t slash = type.find('/');
  if (slash == std::string_view::npos || type.size() > 127) return false;
  const auto token = [](std::string_view t) {
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
             std::string_view("!#$&^_.+-").find(c) != std::string_view::npos;
    });
  };
  return token(type.substr(0, slash)) && token(type.substr(slash + 1));
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kTypes =
    {{
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"png", "image/png"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"heic", "image/heic"},
        {"bmp", "image/bmp"},
        {"tif", "image/tiff"},
        {"tiff", "image/tiff"},
        {"mp4", "video/mp4"},
        {"mov", "video/quicktime"},
        {"webm", "video/webm"},
        {"mkv", "video/x-matroska"},
        {"oga", "audio/ogg"},
        {"ogg", "audio/ogg"},
        {"opus", "audio/ogg"},
        {"mp3", "audio/mpeg"},
        {"m4a", "audio/mp4"},
        {"wav", "audio/wav"},
        {"flac", "audio/flac"},
        {"pdf", "application/pdf"},
        {"txt", "text/plain"},
        {"md", "text/markdown"},
        {"csv", "text/csv"},
        {"json", "application/json"},
        {"zip", "application/zip"},
        {"tgs", "application/x-tgsticker"},
    }};

}  // namespace

std::optional<Media> MediaOf(const telegram::Message& message) {
  if (const MediaFile* photo = LargestSize(message.photo)) {
    return Media{"photo", photo};
  }
  const std::pair<std::string_view, const telegram::Box<MediaFile>*> kinds[] = {
      {"animation", &message.animation}, {"document", &message.document},
      {"video", &message.video},         {"video_note", &message.video_note},
      {"audio", &message.audio},         {"voice", &message.voice}};
  for (const auto& [kind, file] : kinds) {
    if (file->has_value()) return Media{kind, &**file};
  }
  return std::nullopt;
}

std::string ResourceFilename(const Media& media, std::string_view file_path) {
  std::string own = Clean(media.file->file_name);
  if (!own.empty()) return own;
  std::string name =
      std::string(media.kind) + "_" + Clean(media.file->file_unique_id);
  if (const std::string_view ext = Extension(file_path); !ext.empty()) {
    name += ".";
    name += ext;
  }
  return Shorten(std::move(name));
}

std::string ResourceType(const Media& media, std::string_view filename) {
  if (WellFormedType(media.file->mime_type)) return media.file->mime_type;
  std::string ext(Extension(filename));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return std::string(type);
  }
  return "application/octet-stream";
}

}  // namespace tarnwick::attachments
