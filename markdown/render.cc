#include "markdown/render.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "markdown/char_class.h"
#include "markdown/escape.h"
#include "text/utf8.h"

namespace tarnwick::markdown {
namespace {

using telegram::MessageEntity;

constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr size_t kUnscanned = kNone - 1;

// The kinds of entity that shape the Markdown, in the order in which they
// nest when they cover the same text: a quote outermost, code innermost.
enum class Kind : uint8_t {
  kQuote,
  kPre,
  kLink,
  kBold,
  kItalic,
  kStrike,
  kCode,
  kUrl,
  kEmail,
};

bool IsInlineKind(Kind kind) {
  return kind != Kind::kQuote && kind != Kind::kPre;
}
bool IsEmphasis(Kind kind) {
  return kind == Kind::kBold || kind == Kind::kItalic || kind == Kind::kStrike;
}
// Kinds that write something of their own; urls and e-mail addresses only
// choose how their text is written.
bool IsMarkup(Kind kind) { return kind < Kind::kUrl; }
// Kinds whose text holds no other entity.
bool IsLeaf(Kind kind) {
  return kind == Kind::kPre || kind == Kind::kCode || kind == Kind::kUrl ||
         kind == Kind::kEmail;
}

// Whether `url` has a scheme that a note reader follows; a link to any
// other (javascript:, data:, file:...) is left as its plain text.
bool FollowedScheme(std::string_view url) {
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme(url.substr(0, colon));
  for (char& c : scheme) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view followed :
       {"http", "https", "tg", "mailto", "tel", "ftp"}) {
    if (scheme == followed) return true;
  }
  return false;
}

std::optional<Kind> KindOf(const MessageEntity& entity) {
  const std::string_view type = entity.type;
  if (type == "bold") return Kind::kBold;
  if (type == "italic") return Kind::kItalic;
  if (type == "strikethrough") return Kind::kStrike;
  if (type == "code") return Kind::kCode;
  if (type == "pre") return Kind::kPre;
  if (type == "blockquote" || type == "expandable_blockquote") {
    return Kind::kQuote;
  }
  if (type == "text_link" && FollowedScheme(entity.url)) return Kind::kLink;
  if (type == "text_mention" && entity.user) return Kind::kLink;
  if (type == "url") return Kind::kUrl;
  if (type == "email") return Kind::kEmail;
  return std::nullopt;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// The length of the line break at `text[i]`, 0 when there is none.
size_t LineBreakAt(std::string_view text, size_t i) {
  if (i >= text.size() || !IsLineBreak(text[i])) return 0;
  return text.substr(i).starts_with("\r\n") ? 2 : 1;
}

// An entity placed in the text: bytes [begin, end), in the tree of nesting.
struct Node {
  size_t begin = 0;
  size_t end = 0;
  Kind kind = Kind::kBold;
  uint32_t entity = 0;  // Its entity, for the url, the user, the language.
  int parent = -1;
  int first_child = -1;
  int last_child = -1;
  int next_sibling = -1;
  bool placed = false;  // In the tree.
};

// The byte offsets of the entities' UTF-16 offsets; kNone for one past the
// text or inside a character.
std::vector<Node> PlaceEntities(std::string_view text,
                                std::span<const MessageEntity> entities) {
  struct Point {
    int64_t unit;
    size_t slot;
  };
  std::vector<Point> points;
  std::vector<Node> spans;
  for (size_t i = 0; i < entities.size(); ++i) {
    const MessageEntity& e = entities[i];
    const std::optional<Kind> kind = KindOf(e);
    if (!kind || e.offset < 0 || e.length <= 0 ||
        e.offset > std::numeric_limits<int64_t>::max() - e.length) {
      continue;
    }
    points.push_back({e.offset, spans.size() * 2});
    points.push_back({e.offset + e.length, spans.size() * 2 + 1});
    spans.push_back({.kind = *kind, .entity = static_cast<uint32_t>(i)});
  }
  std::sort(points.begin(), points.end(),
            [](const Point& a, const Point& b) { return a.unit < b.unit; });
  std::vector<size_t> bytes(spans.size() * 2, kNone);
  size_t byte = 0;
  int64_t unit = 0;
  for (const Point& p : points) {
    while (unit < p.unit && byte < text.size()) {
      size_t width;
      const char32_t r = text::DecodeRune(text.substr(byte), width);
      byte += width;
      unit += (r != text::kInvalidRune && r >= 0x10000) ? 2 : 1;
    }
    if (unit == p.unit) bytes[p.slot] = byte;
  }
  std::vector<Node> placed;
  placed.reserve(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    if (bytes[2 * i] == kNone || bytes[2 * i + 1] == kNone) continue;
    Node node = spans[i];
    node.begin = bytes[2 * i];
    node.end = bytes[2 * i + 1];
    placed.push_back(node);
  }
  return placed;
}

bool IsMarkdownSpace(std::string_view s) {
  return ClassOfFirst(s) == CharClass::kSpace;
}

// Cuts the nodes to what Markdown can mark: a quote without the line breaks
// at its edges, a code block without its last line break, and inline kinds
// line by line (emphasis cannot span a blank line, nor a code span a line
// that starts a block) without the blanks at their edges, which keep
// CommonMark from reading the markers.
std::vector<Node> CutToLines(std::string_view text,
                             const std::vector<Node>& nodes) {
  std::vector<Node> cut;
  cut.reserve(nodes.size());
  for (Node node : nodes) {
    if (node.kind == Kind::kQuote) {
      while (node.begin < node.end && IsLineBreak(text[node.begin])) {
        ++node.begin;
      }
      while (node.end > node.begin && IsLineBreak(text[node.end - 1])) {
        --node.end;
      }
      if (node.begin < node.end) cut.push_back(node);
      continue;
    }
    if (node.kind == Kind::kPre) {
      if (text[node.end - 1] == '\n') --node.end;
      if (node.end > node.begin && text[node.end - 1] == '\r') --node.end;
      // A quote over it that lost its first line breaks would no longer
      // hold it: the block gives up those breaks too.
      for (const Node& quote : nodes) {
        if (quote.kind != Kind::kQuote || quote.begin > node.begin ||
            quote.end < node.end) {
          continue;
        }
        size_t first = quote.begin;
        while (first < quote.end && IsLineBreak(text[first])) ++first;
        size_t own = node.begin;
        while (own < node.end && IsLineBreak(text[own])) ++own;
        if (first > node.begin && first <= own) node.begin = first;
      }
      cut.push_back(node);
      continue;
    }
    size_t line = node.begin;
    while (line < node.end) {
      size_t stop = line;
      while (stop < node.end && !IsLineBreak(text[stop])) ++stop;
      Node piece = node;
      piece.begin = line;
      piece.end = stop;
      while (
          piece.begin < piece.end &&
          IsMarkdownSpace(text.substr(piece.begin, piece.end - piece.begin))) {
        size_t width;
        text::DecodeRune(text.substr(piece.begin), width);
        piece.begin += width;
      }
      while (piece.end > piece.begin) {
        size_t start = piece.end - 1;
        while (start > piece.begin &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
          --start;
        }
        if (!IsMarkdownSpace(text.substr(start, piece.end - start))) break;
        piece.end = start;
      }
      if (piece.begin < piece.end) cut.push_back(piece);
      line = stop + LineBreakAt(text, stop);
      if (LineBreakAt(text, stop) == 0) break;
    }
  }
  return cut;
}

// Whether `kind` may sit inside `parent` (-1: the top).
bool MayNest(const std::vector<Node>& nodes, Kind kind, int parent) {
  if (parent < 0) return true;
  if (IsLeaf(nodes[parent].kind) || kind == Kind::kQuote) return false;
  if (kind == Kind::kPre) return nodes[parent].kind == Kind::kQuote;
  for (int a = parent; a >= 0; a = nodes[a].parent) {
    const Kind above = nodes[a].kind;
    if (above == kind) return false;
    if (above == Kind::kLink && (kind == Kind::kUrl || kind == Kind::kEmail)) {
      return false;
    }
  }
  return true;
}

// Builds the tree of nesting in place; nodes that cross another or may not
// nest where they are are left out of it. Returns the first top node.
int BuildTree(std::vector<Node>& nodes) {
  std::sort(nodes.begin(), nodes.end(), [](const Node& a, const Node& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    if (a.end != b.end) return a.end > b.end;
    return a.kind < b.kind;
  });
  int first_top = -1;
  int last_top = -1;
  std::vector<int> open;
  for (int i = 0; i < static_cast<int>(nodes.size()); ++i) {
    Node& node = nodes[i];
    while (!open.empty() && nodes[open.back()].end <= node.begin) {
      open.pop_back();
    }
    if (!open.empty() && node.end > nodes[open.back()].end) continue;
    const int parent = open.empty() ? -1 : open.back();
    if (!MayNest(nodes, node.kind, parent)) continue;
    int& first = parent < 0 ? first_top : nodes[parent].first_child;
    int& last = parent < 0 ? last_top : nodes[parent].last_child;
    // Abutting pieces of one kind would write markers that run together.
    if (last >= 0 && nodes[last].end == node.begin &&
        nodes[last].kind == node.kind &&
        (IsEmphasis(node.kind) || node.kind == Kind::kCode)) {
      nodes[last].end = node.end;
      open.push_back(last);
      continue;
    }
    node.parent = parent;
    node.placed = true;
    if (last >= 0) {
      nodes[last].next_sibling = i;
    } else {
      first = i;
    }
    last = i;
    open.push_back(i);
  }
  return first_top;
}

// The longest run of `c` in `s`.
size_t LongestRun(std::string_view s, char c) {
  size_t longest = 0;
  size_t run = 0;
  for (const char d : s) {
    run = d == c ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

// The longest run of backticks in `s`.
size_t LongestBacktickRun(std::string_view s) { return LongestRun(s, '`'); }

// Follows the lines of a text in order as a CommonMark reader finds the
// code the sender typed: between fences (three or more backticks or tildes
// at the start of a line, after up to three blanks), and lines indented by
// four columns that no paragraph line comes right before.
class TypedCode {
 public:
  // Whether `line`, the next line without its break, is code.
  bool IsCode(std::string_view line) {
    constexpr auto npos = std::string_view::npos;
    size_t i = 0;
    while (i < line.size() && i < 3 && line[i] == ' ') ++i;
    const char c = i < line.size() ? line[i] : '\0';
    size_t run = 0;
    while (i + run < line.size() && line[i + run] == c) ++run;
    const std::string_view rest = line.substr(i + run);
    const bool fence_line = (c == '`' || c == '~') && run >= 3;
    const bool blank = line.find_first_not_of(" \t") == npos;
    if (fence_ != '\0') {
      if (fence_line && c == fence_ && run >= fence_length_ &&
          rest.find_first_not_of(" \t") == npos) {
        fence_ = '\0';
      }
      return true;
    }
    if (fence_line && (c == '~' || rest.find('`') == npos)) {
      fence_ = c;
      fence_length_ = run;
      paragraph_ = false;
      return true;
    }
    size_t columns = 0;
    for (size_t k = 0; k < line.size() && columns < 4; ++k) {
      if (line[k] == ' ') {
        ++columns;
      } else if (line[k] == '\t') {
        columns += 4 - columns % 4;
      } else {
        break;
      }
    }
    if (!blank && columns >= 4 && !paragraph_) return true;
    paragraph_ = !blank;
    return false;
  }

  // The character of the fence that the lines so far leave open, or '\0'.
  char open_fence() const { return fence_; }

 private:
  char fence_ = '\0';
  size_t fence_length_ = 0;
  bool paragraph_ = false;  // The last line was a paragraph's.
};

// Calls `each(begin, end, is_code)` for each line of `text` before `at`,
// [begin, end) without its break.
template <typename Each>
void ForEachLine(std::string_view text, size_t at, TypedCode& code,
                 Each&& each) {
  for (size_t line = 0; line < at && line <= text.size();) {
    size_t stop = line;
    while (stop < text.size() && !IsLineBreak(text[stop])) ++stop;
    each(line, stop, code.IsCode(text.substr(line, stop - line)));
    const size_t next = stop + LineBreakAt(text, stop);
    if (next == stop) break;
    line = next;
  }
}

// The character of the code fence that the lines of `text` before `at`
// open and leave open; '\0' when none is open.
char OpenFenceBefore(std::string_view text, size_t at) {
  TypedCode code;
  size_t start_of_at = at;
  while (start_of_at > 0 && !IsLineBreak(text[start_of_at - 1])) --start_of_at;
  ForEachLine(text, start_of_at, code, [](size_t, size_t, bool) {});
  return code.open_fence();
}

// Leaves out the inline formatting over code the sender typed, where its
// markers and escapes would show as characters: the code reads as typed.
void DropInTypedCode(std::string_view text, std::vector<Node>& nodes) {
  if (text.find("    ") == std::string_view::npos &&
      text.find('\t') == std::string_view::npos &&
      text.find("```") == std::string_view::npos &&
      text.find("~~~") == std::string_view::npos) {
    return;
  }
  std::vector<std::pair<size_t, size_t>> lines;
  TypedCode code;
  ForEachLine(text, text.size(), code, [&](size_t begin, size_t end, bool is) {
    if (is) lines.emplace_back(begin, end);
  });
  if (lines.empty()) return;
  std::erase_if(nodes, [&](const Node& n) {
    if (!IsMarkup(n.kind) || !IsInlineKind(n.kind)) return false;
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) {
      return n.begin < l.second && l.first < n.end;
    });
  });
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

// Whether `s` may be written as CommonMark's autolink `<s>`: a scheme, then
// no blank, control character or angle bracket.
bool IsAutolinkUri(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon < 2 || colon > 32) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    if (!(IsAsciiAlnum(c) || (i > 0 && (c == '+' || c == '.' || c == '-'))) ||
        (i == 0 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))) {
      return false;
    }
  }
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= ' ' || u == 0x7F || c == '<' || c == '>') return false;
  }
  return true;
}

// Whether `s` may be written as CommonMark's e-mail autolink `<s>`.
bool IsAutolinkEmail(std::string_view s) {
  const size_t at = s.find('@');
  if (at == 0 || at == std::string_view::npos) return false;
  constexpr std::string_view kLocal = ".!#$%&'*+/=?^_`{|}~-";
  for (const char c : s.substr(0, at)) {
    if (!IsAsciiAlnum(c) && kLocal.find(c) == std::string_view::npos) {
      return false;
    }
  }
  std::string_view domain = s.substr(at + 1);
  while (true) {
    const size_t dot = domain.find('.');
    const std::string_view label = domain.substr(0, dot);
    if (label.empty() || label.size() > 63 || !IsAsciiAlnum(label.front()) ||
        !IsAsciiAlnum(label.back())) {
      return false;
    }
    for (const char c : label) {
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}

// A link or autolink the sender typed: bytes [begin, end), of which
// [text_begin, text_end) is a link's text (empty for an autolink).
struct TypedLink {
  size_t begin, end, text_begin, text_end;
};

// The end of the inline link destination and its ")" that starts at
// `text[at]`, just after "](": an address without blanks or control
// characters, its parentheses balanced, or one in angle brackets on one
// line; npos when there is none.
size_t DestinationEnd(std::string_view text, size_t at) {
  if (at < text.size() && text[at] == '<') {
    for (size_t i = at + 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '>') {
        return i + 1 < text.size() && text[i + 1] == ')' ? i + 2
                                                         : std::string::npos;
      } else if (text[i] == '<' || IsLineBreak(text[i])) {
        return std::string::npos;
      }
    }
    return std::string::npos;
  }
  int depth = 0;
  for (size_t i = at; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth-- == 0) return i + 1;
    } else if (c <= ' ' || c == 0x7F) {
      return std::string::npos;
    }
  }
  return std::string::npos;
}

// The autolinks and inline links of `text` as the sender typed them.
std::vector<TypedLink> FindTypedLinks(std::string_view text) {
  std::vector<TypedLink> found;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<') {
      const size_t close = text.find('>', i + 1);
      if (close == std::string_view::npos) continue;
      const std::string_view inside = text.substr(i + 1, close - i - 1);
      if (IsAutolinkUri(inside) || IsAutolinkEmail(inside)) {
        found.push_back({i, close + 1, i, i});
        i = close;
      }
    } else if (text[i] == ']' && i + 1 < text.size() && text[i + 1] == '(') {
      // Its "[": the nearest open one before it on the line.
      int depth = 0;
      size_t open = std::string_view::npos;
      for (size_t j = i; j-- > 0 && !IsLineBreak(text[j]);) {
        if (text[j] == ']') ++depth;
        if (text[j] == '[' && depth-- == 0) {
          open = j;
          break;
        }
      }
      const size_t end = DestinationEnd(text, i + 2);
      if (open == std::string_view::npos || end == std::string::npos) continue;
      found.push_back({open, end, open + 1, i});
      i = end - 1;
    }
  }
  return found;
}

// Leaves out the formatting with an edge inside the syntax of a link the
// sender typed: inside an autolink, or between a link's text and the end of
// its address, where its markers would become part of the address.
void DropCutsIntoTypedLinks(std::string_view text, std::vector<Node>& nodes) {
  if (text.find_first_of("<]") == std::string_view::npos) return;
  const std::vector<TypedLink> links = FindTypedLinks(text);
  if (links.empty()) return;
  std::erase_if(nodes, [&](const Node& n) {
    if (!IsMarkup(n.kind)) return false;
    return std::any_of(links.begin(), links.end(), [&](const TypedLink& l) {
      const size_t from = l.text_begin == l.text_end ? l.begin : l.text_end;
      const auto inside = [&](size_t edge) {
        return from < edge && edge < l.end;
      };
      return inside(n.begin) || inside(n.end);
    });
  });
}

// Whether a run of `delim` (`*` or `_`) between characters of the classes
// `before` and `after` can open emphasis, and close it, by CommonMark's
// flanking rules; a class readers differ on counts as punctuation.
std::pair<bool, bool> Flanks(char delim, CharClass before, CharClass after) {
  const auto punct = [](CharClass c) {
    return c == CharClass::kPunct || c == CharClass::kUnknown;
  };
  const bool left =
      after != CharClass::kSpace &&
      (!punct(after) || before == CharClass::kSpace || punct(before));
  const bool right =
      before != CharClass::kSpace &&
      (!punct(before) || after == CharClass::kSpace || punct(after));
  if (delim == '*') return {left, right};
  return {left && (!right || punct(before)), right && (!left || punct(after))};
}

// Whether a typed run of `delim` that had `was` on one side and now has a
// marker's punctuation there could open or close where it could not: it
// might pair with a marker of ours, or with another typed run, anew.
bool GainsAFlank(char delim, CharClass other, CharClass was, bool was_after) {
  const auto [open_was, close_was] =
      was_after ? Flanks(delim, other, was) : Flanks(delim, was, other);
  const auto [open_now, close_now] =
      was_after ? Flanks(delim, other, CharClass::kPunct)
                : Flanks(delim, CharClass::kPunct, other);
  return (open_now && !open_was) || (close_now && !close_was);
}

// Writes the tree as Markdown. Text goes to one buffer as tokens; markers of
// emphasis are tokens of their own, so that a pair a CommonMark parser would
// not read as markers can be left out once the whole text is known.
class Writer {
 public:
  Writer(std::string_view text, std::span<const MessageEntity> entities,
         const std::vector<Node>& nodes)
      : text_(text), entities_(entities), nodes_(nodes) {
    buffer_.reserve(text.size() + text.size() / 4 + 16);
    longest_backticks_ = LongestBacktickRun(text);
    FindEdges();
  }

  void WriteTop(int first) { WriteChildren(first, 0, text_.size(), false); }

  // The pieces of formatting whose markers would not be read, as
  // (entity, begin) of their nodes; empty once every pair can be read.
  std::vector<std::pair<uint32_t, size_t>> Unreadable() {
    DropUnreadablePairs();
    std::vector<std::pair<uint32_t, size_t>> unreadable;
    for (const Pair& pair : pairs_) {
      if (!pair.alive) {
        unreadable.emplace_back(pair.node->entity, pair.node->begin);
      }
    }
    return unreadable;
  }

  // The Markdown, once Unreadable() found nothing to leave out.
  std::string Finish() {
    std::sort(escapes_.begin(), escapes_.end());
    std::string out;
    out.reserve(buffer_.size() + escapes_.size());
    auto escape = escapes_.begin();
    for (const Token& t : tokens_) {
      if (t.pair >= 0 && !pairs_[t.pair].alive) continue;
      size_t from = t.begin;
      for (; escape != escapes_.end() && *escape < t.end; ++escape) {
        if (*escape < from) continue;
        out.append(buffer_, from, *escape - from);
        out += '\\';
        from = *escape;
      }
      out.append(buffer_, from, t.end - from);
    }
    return out;
  }

 private:
  struct Token {
    size_t begin;
    size_t end;
    int pair;  // The pair of markers this token is one of, or -1.
  };
  struct Pair {
    size_t open;  // Token indices.
    size_t close;
    Kind kind;
    const Node* node;  // What it marks.
    bool alive = true;
  };

  // A `[` inside formatting is escaped when a `]` after it could close it
  // into a link: one before `(`, `[` or `:`, or at an entity's edge, where a
  // marker may follow it. Also notes where blocks start.
  void FindEdges() {
    std::vector<size_t> edges;
    for (const Node& n : nodes_) {
      if (!n.placed) continue;
      if (!IsInlineKind(n.kind)) {
        block_edges_.push_back(n.begin);
        block_edges_.push_back(n.end);
      }
      edges.push_back(n.begin);
      edges.push_back(n.end);
    }
    std::sort(edges.begin(), edges.end());
    std::sort(block_edges_.begin(), block_edges_.end());
    for (size_t i = text_.size(); i-- > 0;) {
      if (text_[i] != ']') continue;
      const char next = i + 1 < text_.size() ? text_[i + 1] : '\0';
      if (next == '(' || next == '[' || next == ':' ||
          std::binary_search(edges.begin(), edges.end(), i + 1)) {
        bracket_limit_ = i;
        return;
      }
    }
  }

  void Literal(std::string_view s) {
    if (s.empty()) return;
    after_marker_ = false;
    if (!tokens_.empty() && tokens_.back().pair < 0 &&
        tokens_.back().end == buffer_.size()) {
      buffer_ += s;
      tokens_.back().end = buffer_.size();
      return;
    }
    tokens_.push_back({buffer_.size(), buffer_.size() + s.size(), -1});
    buffer_ += s;
  }

  void Marker(int pair, std::string_view s) {
    tokens_.push_back({buffer_.size(), buffer_.size() + s.size(), pair});
    buffer_ += s;
    after_marker_ = true;
  }

  // Ends the line with `line_break` and opens the next, inside a quote
  // with its "> ".
  void Newline(std::string_view line_break = "\n") {
    Literal(line_break);
    Literal(prefix_);
    line_start_ = true;
    block_marker_ = kUnscanned;
  }

  // The offset in the text of the character that would make the line that
  // starts at `at` a block, found once per line.
  void ScanLine(size_t at) {
    if (!line_start_ || block_marker_ != kUnscanned) return;
    size_t stop = at;
    while (stop < text_.size() && !IsLineBreak(text_[stop])) ++stop;
    // A block that starts or ends inside the line ends it there.
    const auto next_block =
        std::upper_bound(block_edges_.begin(), block_edges_.end(), at);
    if (next_block != block_edges_.end()) stop = std::min(stop, *next_block);
    const size_t found = BlockMarkerToEscape(text_.substr(at, stop - at));
    block_marker_ = found == std::string_view::npos ? kNone : at + found;
  }

  // `block_marker_` as an offset in the piece that starts at `at`.
  size_t EscapeAt(size_t at) const {
    return block_marker_ != kNone && block_marker_ != kUnscanned &&
                   block_marker_ >= at
               ? block_marker_ - at
               : std::string_view::npos;
  }

  // Ends the line a block left open, unless a line break comes next anyway,
  // and after a quote leaves a blank line, which ends it.
  void Settle(bool line_break_next) {
    if (after_quote_) Newline();
    if ((after_quote_ || pending_break_) && !line_break_next) Newline();
    after_quote_ = pending_break_ = false;
  }

  // Starts a block on a line of its own.
  void StartBlock() {
    if (after_quote_ || pending_break_ || !line_start_) Settle(false);
    if (!line_start_) Newline();
  }

  void WriteChildren(int first, size_t begin, size_t end, bool in_link) {
    size_t pos = begin;
    const Node* before = nullptr;
    for (int c = first; c >= 0; c = nodes_[c].next_sibling) {
      WritePlain(pos, nodes_[c].begin, in_link, before, &nodes_[c]);
      WriteNode(nodes_[c], in_link);
      pos = nodes_[c].end;
      before = &nodes_[c];
    }
    WritePlain(pos, end, in_link, before, nullptr);
  }

  // Writes text between entities: inside formatting escaped, else as it
  // was written, but for a character at its edges that would run into the
  // marker of the entity `before` or `after` it (either may be null).
  void WritePlain(size_t begin, size_t end, bool in_link, const Node* before,
                  const Node* after) {
    size_t line = begin;
    while (line < end) {
      size_t stop = line;
      while (stop < end && !IsLineBreak(text_[stop])) ++stop;
      const size_t line_break = stop < end ? LineBreakAt(text_, stop) : 0;
      if (stop > line && inline_depth_ == 0) {
        Settle(false);
        WriteAsWritten(text_.substr(line, stop - line),
                       line == begin ? before : nullptr,
                       stop == end ? after : nullptr);
      } else if (stop > line) {
        Settle(false);
        ScanLine(line);
        EscapeContext context;
        context.line_start = line_start_;
        context.after_marker = after_marker_;
        context.line_end =
            line_break > 0 || (stop == text_.size() && inline_depth_ == 0);
        context.in_link_text = in_link;
        context.escape_at = EscapeAt(line);
        context.escape_brackets_before =
            bracket_limit_ > line ? bracket_limit_ - line : 0;
        const size_t at = buffer_.size();
        AppendEscaped(text_.substr(line, stop - line), context, buffer_);
        const std::string escaped = buffer_.substr(at);
        buffer_.resize(at);
        Literal(escaped);
        line_start_ = false;
      }
      if (line_break == 0) break;
      Settle(true);
      Newline(text_.substr(stop, line_break));
      line = stop + line_break;
    }
  }

  void WriteNode(const Node& node, bool in_link) {
    const MessageEntity& entity = entities_[node.entity];
    const std::string_view content =
        text_.substr(node.begin, node.end - node.begin);
    if (IsInlineKind(node.kind)) {
      Settle(false);
      ScanLine(node.begin);
    }
    switch (node.kind) {
      case Kind::kQuote:
        StartBlock();
        prefix_ = "> ";
        Literal(prefix_);
        block_marker_ = kUnscanned;
        WriteChildren(node.first_child, node.begin, node.end, false);
        prefix_ = {};
        pending_break_ = false;
        after_quote_ = true;
        return;
      case Kind::kPre:
        WritePre(content, entity.language, node.begin);
        return;
      case Kind::kLink: {
        Literal("[");
        line_start_ = false;
        ++inline_depth_;
        WriteChildren(node.first_child, node.begin, node.end, true);
        --inline_depth_;
        Literal("](");
        std::string destination;
        if (entity.type == "text_mention") {
          destination = "tg://user?id=" + std::to_string(entity.user->id);
        } else {
          AppendLinkDestination(entity.url, destination);
        }
        raw_.emplace_back(buffer_.size(), buffer_.size() + destination.size());
        Literal(destination);
        Literal(")");
        return;
      }
      case Kind::kBold:
      case Kind::kItalic:
      case Kind::kStrike: {
        const std::string_view marker = node.kind == Kind::kBold     ? "**"
                                        : node.kind == Kind::kItalic ? "_"
                                                                     : "~~";
        const int pair = static_cast<int>(pairs_.size());
        pairs_.push_back({tokens_.size(), 0, node.kind, &node});
        Marker(pair, marker);
        ++inline_depth_;
        WriteChildren(node.first_child, node.begin, node.end, in_link);
        --inline_depth_;
        pairs_[pair].close = tokens_.size();
        Marker(pair, marker);
        return;
      }
      case Kind::kCode: {
        // Right after another code span, the backticks would run together.
        const size_t last = LastWrittenToken();
        if (last != std::string::npos && tokens_[last].end == fence_end_) {
          WritePlain(node.begin, node.end, in_link, nullptr, nullptr);
          return;
        }
        // Longer than any run of backticks in the text, so that none of
        // the text's own can end it.
        const std::string fence(longest_backticks_ + 1, '`');
        const bool pad = content.front() == '`' || content.back() == '`';
        Literal(fence);
        if (pad) Literal(" ");
        const size_t raw = buffer_.size();
        Literal(content);
        raw_.emplace_back(raw, buffer_.size());
        if (pad) Literal(" ");
        Literal(fence);
        fence_end_ = buffer_.size();
        line_start_ = false;
        return;
      }
      case Kind::kUrl:
      case Kind::kEmail: {
        if (inline_depth_ == 0) {
          Literal(content);
          line_start_ = false;
          return;
        }
        EscapeContext context;
        context.line_start = line_start_;
        context.after_marker = after_marker_;
        context.line_end = false;
        context.in_link_text = in_link;
        context.escape_at = EscapeAt(node.begin);
        context.escape_brackets_before =
            bracket_limit_ > node.begin ? bracket_limit_ - node.begin : 0;
        std::string escaped;
        AppendEscaped(content, context, escaped);
        if (escaped == content) {
          Literal(content);
        } else if (node.kind == Kind::kUrl ? IsAutolinkUri(content)
                                           : IsAutolinkEmail(content)) {
          Literal("<");
          Literal(content);
          Literal(">");
        } else {
          Literal(escaped);
        }
        line_start_ = false;
        return;
      }
    }
  }

  void WritePre(std::string_view content, std::string_view language,
                size_t at) {
    StartBlock();
    // A fence the text opened before and left open would be closed by ours:
    // ours is of the other character then.
    const char open = OpenFenceBefore(text_, at);
    const char c = open == '`' ? '~' : '`';
    const size_t longest =
        c == '`' ? LongestBacktickRun(content) : LongestRun(content, '~');
    const std::string fence(std::max<size_t>(3, longest + 1), c);
    Literal(fence);
    std::string info;
    if (AppendInfoString(language, info)) Literal(info);
    Newline();
    size_t line = 0;
    while (line < content.size()) {
      size_t stop = line;
      while (stop < content.size() && !IsLineBreak(content[stop])) ++stop;
      raw_.emplace_back(buffer_.size(), buffer_.size() + stop - line);
      Literal(content.substr(line, stop - line));
      const size_t line_break = LineBreakAt(content, stop);
      if (line_break == 0) break;
      Newline(content.substr(stop, line_break));
      line = stop + line_break;
    }
    if (!content.empty()) Newline();
    Literal(fence);
    line_start_ = false;
    pending_break_ = true;
  }

  // The index of the last token but for markers, which may be left out;
  // npos when there is none.
  size_t LastWrittenToken() const {
    for (size_t t = tokens_.size(); t-- > 0;) {
      if (tokens_[t].pair < 0) return t;
    }
    return std::string::npos;
  }

  // Writes `piece`, a line or part of one outside formatting, as it is,
  // with a backslash before a character at its edge that would otherwise
  // join the marker of the entity next to it: a `\` that would escape it,
  // a `!` that would make a link an image, a backtick or a marker's own
  // character that would lengthen its run.
  void WriteAsWritten(std::string_view piece, const Node* before,
                      const Node* after) {
    const auto joins = [](char c, Kind kind) {
      if (IsEmphasis(kind)) return c == '*' || c == '_' || c == '~';
      return kind == Kind::kCode && c == '`';
    };
    // Each character of a run that would join a marker is escaped: one
    // left bare would still join it, and split the typed run.
    const auto escaped = [this](std::string_view run) {
      for (size_t i = 0; i < run.size(); ++i) {
        Literal("\\");
        Literal(run.substr(i, 1));
      }
    };
    // The piece's place in the text, for the characters around it there.
    const size_t at = static_cast<size_t>(piece.data() - text_.data());
    const auto is_delim = [](char c) { return c == '*' || c == '_'; };
    const auto inline_markup = [](const Node* n) {
      return n != nullptr && IsMarkup(n->kind) && IsInlineKind(n->kind);
    };
    std::string_view rest = piece;
    if (before && joins(rest.front(), before->kind)) {
      const size_t run =
          std::min(rest.find_first_not_of(rest.front()), rest.size());
      escaped(rest.substr(0, run));
      rest.remove_prefix(run);
    } else if (inline_markup(before) && is_delim(rest.front())) {
      // A typed run right after a marker now flanks its punctuation.
      const size_t run =
          std::min(rest.find_first_not_of(rest.front()), rest.size());
      if (run < rest.size() &&
          GainsAFlank(rest.front(), ClassOfFirst(rest.substr(run)),
                      ClassOfLast(text_.substr(0, at)), /*was_after=*/false)) {
        escaped(rest.substr(0, run));
        rest.remove_prefix(run);
      }
    }
    size_t escape_last = 0;  // How many characters at the end to escape.
    if (after && !rest.empty() && IsMarkup(after->kind) &&
        IsInlineKind(after->kind)) {
      const char c = rest.back();
      const size_t other = rest.find_last_not_of(c);
      const size_t run = other == std::string_view::npos
                             ? rest.size()
                             : rest.size() - 1 - other;
      const size_t end = at + piece.size();
      if (joins(c, after->kind) ||
          (is_delim(c) && run < rest.size() &&
           GainsAFlank(c, ClassOfLast(rest.substr(0, rest.size() - run)),
                       ClassOfFirst(text_.substr(end)), /*was_after=*/true))) {
        // One a typed backslash escapes already stays as it is.
        escape_last = EndsInOpenBackslash(rest.substr(0, rest.size() - run))
                          ? run - 1
                          : run;
      } else if (c == '\\' || (c == '!' && after->kind == Kind::kLink)) {
        const std::string_view head = rest.substr(0, rest.size() - 1);
        escape_last = EndsInOpenBackslash(head) ? 0 : 1;
      }
    }
    Literal(rest.substr(0, rest.size() - escape_last));
    escaped(rest.substr(rest.size() - escape_last));
    line_start_ = false;
  }

  // The token next to `t` in the direction `step` that is written, or -1.
  int Neighbour(size_t t, int step) const {
    for (int i = static_cast<int>(t) + step;
         i >= 0 && i < static_cast<int>(tokens_.size()); i += step) {
      const Token& n = tokens_[i];
      if (n.pair >= 0 && !pairs_[n.pair].alive) continue;
      return i;
    }
    return -1;
  }

  std::string_view TokenText(int t) const {
    return std::string_view(buffer_).substr(tokens_[t].begin,
                                            tokens_[t].end - tokens_[t].begin);
  }

  // Whether the marker token `t` runs together with a marker next to it.
  bool TouchesLikeMarker(size_t t, int step) const {
    const int n = Neighbour(t, step);
    return n >= 0 && tokens_[n].pair >= 0 &&
           buffer_[tokens_[n].begin] == buffer_[tokens_[t].begin];
  }

  // Whether the marker token `t` and the one next to it make one run of
  // three asterisks, "*" and "**", that open two nested pairs or close them
  // (as in "**wo*rd***"), and nothing more runs into them. CommonMark reads
  // such a run as both markers: its rule of three keeps the inner "*" from
  // closing the outer "**" early, and lets the run close (or open) both.
  bool JoinsAsRunOfThree(size_t t, int step) const {
    const int n = Neighbour(t, step);
    if (n < 0 || tokens_[n].pair < 0 || buffer_[tokens_[t].begin] != '*' ||
        buffer_[tokens_[n].begin] != '*') {
      return false;
    }
    const size_t length = (tokens_[t].end - tokens_[t].begin) +
                          (tokens_[n].end - tokens_[n].begin);
    const bool opens = pairs_[tokens_[t].pair].open == t;
    const bool other_opens =
        pairs_[tokens_[n].pair].open == static_cast<size_t>(n);
    return length == 3 && opens == other_opens &&
           !TouchesLikeMarker(static_cast<size_t>(n), step);
  }

  // Whether `t` runs into a like marker in a way a reader would not read.
  bool Clashes(size_t t, int step) const {
    return TouchesLikeMarker(t, step) && !JoinsAsRunOfThree(t, step);
  }

  // The class of the character before the marker `t`, or after it: that of
  // the run it belongs to, as a reader judges a run's sides.
  CharClass Before(size_t t) const {
    if (JoinsAsRunOfThree(t, -1)) {
      return Before(static_cast<size_t>(Neighbour(t, -1)));
    }
    const int n = Neighbour(t, -1);
    return n < 0 ? CharClass::kSpace : ClassOfLast(TokenText(n));
  }
  CharClass After(size_t t) const {
    if (JoinsAsRunOfThree(t, +1)) {
      return After(static_cast<size_t>(Neighbour(t, +1)));
    }
    const int n = Neighbour(t, +1);
    return n < 0 ? CharClass::kSpace : ClassOfFirst(TokenText(n));
  }

  // Whether a CommonMark parser reads the pair's markers as opening and
  // closing emphasis, by the characters on their sides.
  bool Readable(const Pair& pair) const {
    if (Clashes(pair.open, -1) || Clashes(pair.open, +1) ||
        Clashes(pair.close, -1) || Clashes(pair.close, +1)) {
      return false;
    }
    const auto space_or_punct = [](CharClass c) {
      return c == CharClass::kSpace || c == CharClass::kPunct;
    };
    const CharClass before = Before(pair.open);
    const CharClass first = After(pair.open);
    const CharClass last = Before(pair.close);
    const CharClass after = After(pair.close);
    if (first == CharClass::kSpace || last == CharClass::kSpace) return false;
    if (buffer_[tokens_[pair.open].begin] == '_') {
      return space_or_punct(before) && space_or_punct(after);
    }
    return (first == CharClass::kWord || space_or_punct(before)) &&
           (last == CharClass::kWord || space_or_punct(after));
  }

  void SetMarker(const Pair& pair, char c) {
    for (const size_t t : {pair.open, pair.close}) {
      for (size_t i = tokens_[t].begin; i < tokens_[t].end; ++i) {
        buffer_[i] = c;
      }
    }
  }

  // Leaves out, until none is left, each pair of markers that would not be
  // read; an italic's `_` becomes `*` first, which works inside words.
  void DropUnreadablePairs() {
    bool changed = true;
    while (changed) {
      changed = false;
      for (Pair& pair : pairs_) {
        if (!pair.alive || (Readable(pair) && !PairsWithTyped(pair))) {
          continue;
        }
        changed = true;
        if (pair.kind == Kind::kItalic &&
            buffer_[tokens_[pair.open].begin] == '_') {
          SetMarker(pair, '*');
          if (Readable(pair)) continue;
        }
        if (pair.kind == Kind::kBold && StarTheItalicBeside(pair) &&
            Readable(pair)) {
          continue;
        }
        pair.alive = false;
      }
    }
  }

  // The runs of unescaped `c` in the text written as it is (not raw, not
  // a marker), as [begin, end) offsets of the buffer.
  std::vector<std::pair<size_t, size_t>> TypedRuns(char c) const {
    std::vector<std::pair<size_t, size_t>> runs;
    auto raw = raw_.begin();
    for (const Token& t : tokens_) {
      if (t.pair >= 0) continue;
      for (size_t i = t.begin; i < t.end; ++i) {
        while (raw != raw_.end() && raw->second <= i) ++raw;
        if (raw != raw_.end() && raw->first <= i) {
          i = raw->second - 1;
          continue;
        }
        if (buffer_[i] != c) continue;
        size_t backslashes = 0;
        while (backslashes < i - t.begin &&
               buffer_[i - 1 - backslashes] == '\\') {
          ++backslashes;
        }
        size_t end = i;
        while (end < t.end && buffer_[end] == c) ++end;
        if (backslashes % 2 == 0 &&
            std::find(escapes_.begin(), escapes_.end(), i) == escapes_.end()) {
          runs.emplace_back(i, end);
        }
        i = end - 1;
      }
    }
    return runs;
  }

  // Whether a marker of `pair` that can open and close alike (inside a
  // word) could pair with a run of its character that the sender typed:
  // the opener close a typed run before it, or the closer open one after.
  // A typed run alone of its kind in a text without code spans, autolinks
  // or HTML pairs with nothing as sent, so it is escaped instead, and the
  // pair kept.
  bool PairsWithTyped(const Pair& pair) {
    const char c = buffer_[tokens_[pair.open].begin];
    // The typed runs are the text's own characters.
    if ((c != '*' && c != '_') || text_.find(c) == std::string_view::npos) {
      return false;
    }
    const bool opener_closes =
        Flanks(c, Before(pair.open), After(pair.open)).second;
    const bool closer_opens =
        Flanks(c, Before(pair.close), After(pair.close)).first;
    if (!opener_closes && !closer_opens) return false;
    const std::vector<std::pair<size_t, size_t>> runs = TypedRuns(c);
    const auto classes = [&](const std::pair<size_t, size_t>& run) {
      return Flanks(c,
                    ClassOfLast(std::string_view(buffer_).substr(0, run.first)),
                    ClassOfFirst(std::string_view(buffer_).substr(run.second)));
    };
    bool partner = false;
    for (const auto& run : runs) {
      const auto [opens, closes] = classes(run);
      partner =
          partner ||
          (opener_closes && opens && run.second <= tokens_[pair.open].begin) ||
          (closer_opens && closes && run.first >= tokens_[pair.close].end);
    }
    if (!partner) return false;
    // A run inside typed code, an autolink or HTML is no delimiter, and an
    // escape there would show: with any of those about, the pair goes.
    if (runs.size() > 1 ||
        text_.find_first_of("`<") != std::string_view::npos) {
      return true;
    }
    for (size_t i = runs[0].first; i < runs[0].second; ++i)
      escapes_.push_back(i);
    return false;
  }

  // Turns the `_` of an italic whose marker touches one of `bold`'s into
  // `*`, so that the two make one run a reader takes apart ("ab***cd***ef"
  // where "ab**_cd_**ef" opens nothing); whether it did.
  bool StarTheItalicBeside(const Pair& bold) {
    bool starred = false;
    for (const auto& [t, step] : {std::pair{bold.open, -1},
                                  {bold.open, +1},
                                  {bold.close, -1},
                                  {bold.close, +1}}) {
      const int n = Neighbour(t, step);
      if (n < 0 || tokens_[n].pair < 0) continue;
      Pair& italic = pairs_[tokens_[n].pair];
      if (italic.kind == Kind::kItalic && buffer_[tokens_[n].begin] == '_') {
        SetMarker(italic, '*');
        starred = true;
      }
    }
    return starred;
  }

  std::string_view text_;
  std::span<const MessageEntity> entities_;
  const std::vector<Node>& nodes_;
  std::string buffer_;
  std::vector<Token> tokens_;
  std::vector<Pair> pairs_;
  std::string_view prefix_;     // Of every line: "> " inside a quote.
  bool line_start_ = true;      // Nothing but markers written on the line yet.
  bool pending_break_ = false;  // A code block ended; text goes on a new line.
  bool after_marker_ = false;   // The last token is a marker of emphasis.
  bool after_quote_ = false;    // A quote ended, its last line still open.
  int inline_depth_ = 0;        // Inline entities the writer is inside.
  size_t bracket_limit_ = 0;
  size_t longest_backticks_ = 0;  // The longest run of them in the text.
  size_t fence_end_ = 0;  // Where the last code span ended in the buffer.
  // Where the current line's block marker is; kUnscanned until looked for.
  size_t block_marker_ = kUnscanned;
  std::vector<size_t> block_edges_;  // Of quotes and code blocks, in order.
  // Ranges of the buffer written raw (code, a link's address), in order,
  // where no `*` or `_` is a delimiter.
  std::vector<std::pair<size_t, size_t>> raw_;
  // Buffer offsets of typed characters that Finish escapes.
  std::vector<size_t> escapes_;
};

}  // namespace

std::string RenderMarkdown(std::string_view text,
                           std::span<const MessageEntity> entities) {
  const bool any_markup =
      std::any_of(entities.begin(), entities.end(), [](const auto& e) {
        const std::optional<Kind> kind = KindOf(e);
        return kind && IsMarkup(*kind);
      });
  if (!any_markup) return std::string(text);
  std::vector<Node> placed = PlaceEntities(text, entities);
  DropCutsIntoTypedLinks(text, placed);
  DropInTypedCode(text, placed);
  const std::vector<Node> cut = CutToLines(text, placed);
  // A piece whose markers would not be read is left out, and the text is
  // written again without it, so that nothing of it stays behind (the
  // escapes it made): until every piece left can be read.
  std::vector<std::pair<uint32_t, size_t>> left_out;
  for (size_t round = 0; round <= cut.size(); ++round) {
    std::vector<Node> nodes;
    nodes.reserve(cut.size());
    for (const Node& n : cut) {
      if (std::find(left_out.begin(), left_out.end(),
                    std::pair(n.entity, n.begin)) == left_out.end()) {
        nodes.push_back(n);
      }
    }
    const int first = BuildTree(nodes);
    const bool placed_markup =
        std::any_of(nodes.begin(), nodes.end(),
                    [](const Node& n) { return n.placed && IsMarkup(n.kind); });
    if (!placed_markup) break;
    Writer writer(text, entities, nodes);
    writer.WriteTop(first);
    const std::vector<std::pair<uint32_t, size_t>> unreadable =
        writer.Unreadable();
    if (unreadable.empty()) return writer.Finish();
    left_out.insert(left_out.end(), unreadable.begin(), unreadable.end());
  }
  return std::string(text);
}

}  // namespace tarnwick::markdown
