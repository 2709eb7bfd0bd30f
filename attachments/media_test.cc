/*
 * Checks how a message's file is picked and how the resource made from it gets its name and type.
 * Table-driven cases build messages or files in memory, run them through MediaOf, ResourceFilename
 * and ResourceType, and compare the results, with the case's label or input printed on a failure.
 * The naming cases follow the order of real use, as the type is derived from the name just
 * produced. Further cases feed in hostile and overlong names and check the exact bytes that
 * remain.
 */
#include "attachments/media.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tarnwick::attachments {
namespace {

using telegram::MediaFile;
using telegram::Message;

// The id goes into file_id, by which the cases tell which file was picked. Width, height and size
// matter only for photos, where they decide between the sizes.
MediaFile File(std::string id, int64_t width = 0, int64_t height = 0,
               int64_t size = 0) {
  MediaFile f;
  f.file_id = std::move(id);
  f.width = width;
  f.height = height;
  f.file_size = size;
  return f;
}

TEST(MediaOfTest, PicksTheFileAndItsKind) {
  struct Case {
    std::string name;
    Message message;
    std::string kind;  // empty: none
    std::string file_id;
  };
  Message photo;
  // Telegram lists sizes small to large, but the largest area wins wherever
  // it stands; equal areas go to the bigger file, then to the later one.
  photo.photo = {File("s", 90, 60, 1), File("xl", 1280, 853, 9),
                 File("m", 320, 213, 5), File("xl2", 853, 1280, 9)};
  Message animation;  // Telegram sends an animation as a document too.
  animation.animation = File("anim");
  // With both set, the animation must be reported, because MediaOf tries that kind before
  // document.
  animation.document = File("doc");
  Message document;
  document.document = File("doc");
  Message video_note;
  video_note.video_note = File("round");
  Message voice;
  voice.voice = File("v");
  Message audio;
  audio.audio = File("a");
  Message video;
  video.video = File("vid");
  Message text;
  text.text = "hello";
  Message empty_photo;
  empty_photo.photo = {};
  // Sizes no real photo has, whose area does not fit 64 bits.
  Message huge_photo;
  // The areas are about 2^126, about -2^126 and 100, so "big" wins. In 64 bits the first product
  // would wrap to 1 and "small" would win.
  huge_photo.photo = {File("big", INT64_MAX, INT64_MAX, 1),
                      File("neg", INT64_MIN, INT64_MAX, 2),
                      File("small", 10, 10, 3)};
  // In the photo row, xl and xl2 both have area 1,091,840 and 9 bytes, so the later one, xl2, is
  // expected.
  const Case cases[] = {
      {"photo", photo, "photo", "xl2"},
      {"animation", animation, "animation", "anim"},
      {"document", document, "document", "doc"},
      {"video note", video_note, "video_note", "round"},
      {"voice", voice, "voice", "v"},
      {"audio", audio, "audio", "a"},
      {"video", video, "video", "vid"},
      {"text", text, "", ""},
      {"no sizes", empty_photo, "", ""},
      {"huge sizes", huge_photo, "photo", "big"},
  };
  for (const Case& c : cases) {
    // The result points into c.message, which the array keeps alive through the checks below.
    std::optional<Media> media = MediaOf(c.message);
    if (c.kind.empty()) {
      EXPECT_FALSE(media) << c.name;
      continue;
    }
    // Stops the test here when nothing was found, since the next checks dereference the optional.
    ASSERT_TRUE(media) << c.name;
    EXPECT_EQ(media->kind, c.kind) << c.name;
    EXPECT_EQ(media->file->file_id, c.file_id) << c.name;
  }
}

TEST(ResourceNamingTest, FileNamesAndTypes) {
  struct Case {
    std::string kind;
    std::string file_name;
    std::string mime_type;
    // Used only when file_name cleans to nothing: "SCAN.JPEG" ignores its path, while ".." takes
    // ".txt" from it.
    std::string file_path;
    std::string filename;
    // Falls back to the extension of the resulting name when mime_type is not a plain
    // type/subtype. The charset parameter makes "text/markdown; charset=utf-8" such a case, so
    // "notes.md" gets its type from "md".
    std::string type;
  };
  // The photo rows without an extension cover the ways a path can lack one: no dot, an empty path,
  // a dot only in the directory, a character other than a letter or digit, and a dot that starts
  // the last segment.
  const Case cases[] = {
      {"document", "Report Q3.pdf", "application/pdf", "documents/file_7.pdf",
       "Report Q3.pdf", "application/pdf"},
      {"photo", "", "", "photos/file_1.jpg", "photo_AQADu.jpg", "image/jpeg"},
      {"voice", "", "audio/ogg", "voice/file_2.oga", "voice_AQADu.oga",
       "audio/ogg"},
      {"video_note", "", "", "video_notes/file_3.mp4", "video_note_AQADu.mp4",
       "video/mp4"},
      {"photo", "", "", "photos/file_1", "photo_AQADu",
       "application/octet-stream"},
      {"photo", "", "", "", "photo_AQADu", "application/octet-stream"},
      {"photo", "", "", "photos.d/file", "photo_AQADu",
       "application/octet-stream"},
      {"photo", "", "", "photos/file.j-g", "photo_AQADu",
       "application/octet-stream"},
      {"photo", "", "", "photos/.jpg", "photo_AQADu",
       "application/octet-stream"},
      {"document", "SCAN.JPEG", "", "documents/file_8", "SCAN.JPEG",
       "image/jpeg"},
      {"document", "../../etc/passwd", "text/plain", "documents/file_9",
       ".._.._etc_passwd", "text/plain"},
      {"document", "a\nb\\c\x7f", "", "d/f.txt", "a_b_c_",
       "application/octet-stream"},
      {"document", "..", "", "documents/file_10.txt", "document_AQADu.txt",
       "text/plain"},
      {"document", "notes.md", "text/markdown; charset=utf-8", "d/f",
       "notes.md", "text/markdown"},
      {"document", "x.bin", "not a type", "d/f", "x.bin",
       "application/octet-stream"},
      {"audio", "song.mp3", "/mpeg", "music/file_4.mp3", "song.mp3",
       "audio/mpeg"},
      {"audio", "tune", "audio/x-flac", "music/file_4.flac", "tune",
       "audio/x-flac"},
  };
  for (const Case& c : cases) {
    MediaFile file;
    file.file_unique_id = "AQADu";
    file.file_name = c.file_name;
    file.mime_type = c.mime_type;
    const Media media{c.kind, &file};
    // The name produced here, not the expected one, goes on to ResourceType, so a generated
    // "photo_AQADu.jpg" yields "image/jpeg".
    const std::string filename = ResourceFilename(media, c.file_path);
    EXPECT_EQ(filename, c.filename) << c.file_name << " " << c.file_path;
    EXPECT_EQ(ResourceType(media, filename), c.type)
        << c.file_name << " " << c.mime_type;
  }
  // A file_unique_id is cleaned like a sender's name.
  MediaFile odd;
  odd.file_unique_id = "a/b\n";
  EXPECT_EQ(ResourceFilename({"photo", &odd}, "p/f.png"), "photo_a_b_.png");
}

// Counts units, not bytes: 125 times "é" is 250 bytes.
std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// What a sender may put in a file name to disguise it, break a line, or
// outgrow a file system, and the name the resource gets.
TEST(ResourceNamingTest, SendersNamesAreCleanedAndCut) {
  // Made of the kind, the file_unique_id and the path's extension that the loop below passes in;
  // changing any of those there means changing this too.
  const std::string fallback = "document_AQADu.pdf";
  struct Case {
    std::string name;
    // The C0 row gives its length because a NUL would otherwise end the string, and the invalid
    // UTF-8 row splits its literal so that "b" is not read as part of the hex escape.
    std::string file_name;
    std::string want;
  };
  // Invalid input costs one "_" per byte, so the three-byte surrogate gives "___". A four-byte
  // extension leaves 251 bytes for the stem: "é" backs off to 250 (125 characters) and "€" to 249
  // (83). Without an extension, "😀" backs off from 255 to 252 (63). The last row is 304 bytes as
  // sent but 104 once cleaned, so it is not cut.
  const Case cases[] = {
      {"right-to-left override", "report\u202Efdp.exe", "report_fdp.exe"},
      {"embeddings, overrides", "a\u202Ab\u202Bc\u202Cd\u202De.txt",
       "a_b_c_d_e.txt"},
      {"isolates", "\u2066a\u2067b\u2068c\u2069.txt", "_a_b_c_.txt"},
      {"marks", "a\u200Eb\u200Fc\u061Cd", "a_b_c_d"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a_b_c"},
      {"C1 controls", "a\u0080b\u0085c\u009Fd", "a_b_c_d"},
      {"C0 and DEL", std::string("a\0b\tc\x1b\x7f", 7), "a_b_c__"},
      {"invalid UTF-8",
       "a\xFF"
       "b\xC3",
       "a_b_"},
      {"overlong slash", "x\xC0\xAFy", "x__y"},
      {"encoded surrogate", "x\xED\xA0\x80y", "x___y"},
      {"neighbours stay", "\u2027\u202F\u00A0\u0100\u2065x",
       "\u2027\u202F\u00A0\u0100\u2065x"},
      {"joiners in emoji and scripts stay", "👨\u200D👩 \u200C.jpg",
       "👨\u200D👩 \u200C.jpg"},
      {"only an override", "\u202E", fallback},
      {"only C1", "\u0085", fallback},
      {"only invalid bytes", "\xFF\xFE", fallback},
      {"only dots and blanks", " . .. \u00A0\u3000", fallback},
      {"only invisible format characters", "\u200B\u2060\uFEFF\u00AD",
       fallback},
      {"dot", ".", fallback},
      {"empty", "", fallback},
      {"255 bytes stay", Repeat("a", 251) + ".pdf", Repeat("a", 251) + ".pdf"},
      {"cut keeping the extension", Repeat("a", 300) + ".pdf",
       Repeat("a", 251) + ".pdf"},
      {"cut before a two-byte character", Repeat("é", 300) + ".pdf",
       Repeat("é", 125) + ".pdf"},
      {"cut before a three-byte character", Repeat("€", 100) + ".txt",
       Repeat("€", 83) + ".txt"},
      {"cut before a four-byte character", Repeat("😀", 100), Repeat("😀", 63)},
      {"no extension", Repeat("x", 300), Repeat("x", 255)},
      {"too long to be an extension", Repeat("x", 300) + ".abcdefghijk",
       Repeat("x", 255)},
      {"measured once cleaned", Repeat("\u202E", 100) + ".pdf",
       Repeat("_", 100) + ".pdf"},
  };
  for (const Case& c : cases) {
    MediaFile file;
    file.file_unique_id = "AQADu";
    file.file_name = c.file_name;
    const std::string got =
        ResourceFilename({"document", &file}, "documents/file_1.pdf");
    EXPECT_EQ(got, c.want) << c.name;
    // An upper bound, as backing off to a character boundary can leave fewer, such as 254 bytes
    // for the "é" row.
    EXPECT_LE(got.size(), 255u) << c.name;
  }
  // A generated name is cut alike.
  MediaFile long_id;
  long_id.file_unique_id = Repeat("u", 300);
  // The id is cut to 255 bytes when cleaned, then the whole name is cut again: 6 bytes of
  // "photo_", 245 of the id and 4 of ".jpg" make 255.
  EXPECT_EQ(ResourceFilename({"photo", &long_id}, "photos/f.jpg"),
            "photo_" + Repeat("u", 245) + ".jpg");
}

}  // namespace
}  // namespace tarnwick::attachments
