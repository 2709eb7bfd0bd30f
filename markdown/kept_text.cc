#include "markdown/kept_text.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "text/utf8.h"

namespace tarnwick::markdown {
namespace {

bool Formats(std::string_view type) {
  for (std::string_view t :
       {"bold", "italic", "strikethrough", "code", "pre", "text_link",
        "text_mention", "blockquote", "expandable_blockquote"}) {
    if (type == t) return true;
  }
  return false;
}

// Which bytes of `text` some formatting entity may cover: a UTF-16 offset
// inside a character counts that whole character.
std::vector<bool> Covered(std::string_view text,
                          std::span<const telegram::MessageEntity> entities) {
  // The first byte of the character that holds each UTF-16 unit, and one
  // past the text's end.
  std::vector<size_t> char_of_unit;
  std::vector<size_t> char_end;  // Of the character at each byte.
  for (size_t byte = 0; byte < text.size();) {
    size_t width;
    const char32_t r = text::DecodeRune(text.substr(byte), width);
    const int units = (r != text::kInvalidRune && r >= 0x10000) ? 2 : 1;
    for (int u = 0; u < units; ++u) char_of_unit.push_back(byte);
    byte += width;
    char_end.resize(byte, byte);
  }
  const auto total = static_cast<int64_t>(char_of_unit.size());
  std::vector<int> depth(text.size() + 1, 0);
  for (const telegram::MessageEntity& e : entities) {
    if (!Formats(e.type) || e.length <= 0 || e.offset < 0 ||
        e.offset >= total) {
      continue;
    }
    const int64_t last =
        e.length - 1 >= total - e.offset ? total - 1 : e.offset + e.length - 1;
    ++depth[char_of_unit[e.offset]];
    --depth[char_end[char_of_unit[last]]];
  }
  std::vector<bool> covered(text.size(), false);
  int open = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    open += depth[i];
    covered[i] = open > 0;
  }
  return covered;
}

// How many characters like its first (or last) `piece` begins (or ends)
// with.
size_t LeadingRun(std::string_view piece) {
  return std::min(piece.find_first_not_of(piece.front()), piece.size());
}
size_t TrailingRun(std::string_view piece) {
  const size_t other = piece.find_last_not_of(piece.back());
  return other == std::string_view::npos ? piece.size()
                                         : piece.size() - 1 - other;
}

// The end in `markdown` of `piece` from its character `i` on, standing at
// `pos`, npos if it does not stand there: as it is, but for a backslash
// before its first or last character, before each of the run of like
// characters it begins or ends with, or before a `*` or `_` anywhere, which
// alone of its kind pairs with nothing.
size_t MatchFrom(std::string_view markdown, size_t pos, std::string_view piece,
                 size_t i, size_t lead, size_t trail) {
  for (; i < piece.size(); ++i) {
    const char c = piece[i];
    const bool may_escape =
        i < lead || i + trail >= piece.size() || c == '*' || c == '_';
    const bool escaped = may_escape && pos + 1 < markdown.size() &&
                         markdown[pos] == '\\' && markdown[pos + 1] == c;
    const bool bare = pos < markdown.size() && markdown[pos] == c;
    if (escaped && bare) {
      // A backslash either way: try it bare first, then escaped.
      const size_t end =
          MatchFrom(markdown, pos + 1, piece, i + 1, lead, trail);
      if (end != std::string_view::npos) return end;
      pos += 2;
    } else if (escaped) {
      pos += 2;
    } else if (bare) {
      ++pos;
    } else {
      return std::string_view::npos;
    }
  }
  return pos;
}

size_t MatchAt(std::string_view markdown, size_t at, std::string_view piece) {
  const size_t end =
      MatchFrom(markdown, at, piece, 0, LeadingRun(piece), TrailingRun(piece));
  return end == std::string_view::npos ? end : end - at;
}

// Where `piece` first stands in `markdown` from `from`, as MatchAt allows,
// and how long it is there; npos when it does not.
std::pair<size_t, size_t> FindKept(std::string_view markdown,
                                   std::string_view piece, size_t from) {
  for (size_t at =
           markdown.find_first_of(std::string{piece.front(), '\\'}, from);
       at != std::string_view::npos;
       at = markdown.find_first_of(std::string{piece.front(), '\\'}, at + 1)) {
    const size_t length = MatchAt(markdown, at, piece);
    if (length != std::string_view::npos) return {at, length};
  }
  return {std::string_view::npos, 0};
}

}  // namespace

std::string TextNotKept(std::string_view text,
                        std::span<const telegram::MessageEntity> entities,
                        std::string_view markdown) {
  size_t at = 0;
  for (const char c : text) {
    at = markdown.find(c, at);
    if (at == std::string_view::npos) {
      return "the text's characters are not all kept in order";
    }
    ++at;
  }
  const std::vector<bool> covered = Covered(text, entities);
  size_t from = 0;
  for (size_t i = 0; i < text.size();) {
    if (covered[i] || text[i] == '\n' || text[i] == '\r') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !covered[end] && text[end] != '\n' &&
           text[end] != '\r') {
      ++end;
    }
    const std::string_view piece = text.substr(i, end - i);
    const auto [found, length] = FindKept(markdown, piece, from);
    if (found == std::string_view::npos) {
      return "not kept as written: [" + std::string(piece) + "]";
    }
    from = found + length;
    i = end;
  }
  return "";
}

}  // namespace tarnwick::markdown
