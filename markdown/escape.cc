#include "markdown/escape.h"

#include "markdown/char_class.h"

namespace tarnwick::markdown {
namespace {

// An `&` that would start an entity reference, written as one. (A backslash
// would do as well by the rules, but some readers decode references in a
// destination before they take out backslashes.)
constexpr std::string_view kAmpersand = "&amp;";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }

// True when `s` from `i` on ends there or goes on with a blank, as after a
// list marker or a heading's `#`s. The piece's end counts: what follows it
// may be a line break.
bool EndsOrBlank(std::string_view s, size_t i) {
  return i >= s.size() || IsBlank(s[i]);
}

// The offset of the one character that, escaped, keeps the line that starts
// at `s[i]` (after its indentation) from being a block of its own; npos when
// the line starts none.
size_t BlockStartToEscape(std::string_view s, size_t i) {
  if (i >= s.size()) return std::string_view::npos;
  const char c = s[i];
  if (c == '>') return i;
  if (c == '-' || c == '+' || c == '*') {
    if (EndsOrBlank(s, i + 1)) return i;
  }
  if (c == '#') {
    size_t j = i;
    while (j < s.size() && s[j] == '#') ++j;
    if (j - i <= 6 && EndsOrBlank(s, j)) return i;
  }
  if (IsDigit(c)) {
    size_t j = i;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j - i <= 9 && j < s.size() && (s[j] == '.' || s[j] == ')') &&
        EndsOrBlank(s, j + 1)) {
      return j;
    }
  }
  if (c == '~' && s.substr(i).starts_with("~~~")) return i;
  // A rule, a heading's underline or a table's delimiter row.
  bool only_rule_chars = true;
  bool any_dash = false;
  bool any_pipe = false;
  for (size_t j = i; j < s.size() && only_rule_chars; ++j) {
    const char d = s[j];
    any_dash = any_dash || d == '-';
    any_pipe = any_pipe || d == '|';
    only_rule_chars = IsBlank(d) || d == '-' || d == '=' || d == '*' ||
                      d == '_' || d == '|' || d == ':';
  }
  if (only_rule_chars && (c != '|' && c != ':')) return i;
  if (only_rule_chars && any_dash && any_pipe) return s.find('-', i);
  return std::string_view::npos;
}

// True when `s[i]`, an `&`, starts what could be an entity reference; when
// `may_go_on`, so does reaching the piece's end, as the reference might go on
// past it.
bool StartsEntity(std::string_view s, size_t i, bool may_go_on) {
  size_t j = i + 1;
  if (j < s.size() && s[j] == '#') {
    ++j;
    if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) ++j;
  }
  const size_t name = j;
  while (j < s.size() && IsAlnum(s[j]) && j - name < 32) ++j;
  if (j >= s.size()) return may_go_on;
  return j > name && s[j] == ';';
}

}  // namespace

size_t BlockMarkerToEscape(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  return BlockStartToEscape(line, i);
}

void AppendEscaped(std::string_view s, const EscapeContext& context,
                   std::string& out) {
  const size_t block = context.escape_at;
  size_t i = 0;
  out.reserve(out.size() + s.size());
  while (i < s.size()) {
    const char c = s[i];
    const bool last = i + 1 == s.size();
    bool escape = i == block;
    switch (c) {
      case '*':
      case '_':
      case '~': {
        // A run of one of them is literal when it cannot open or close
        // emphasis: blanks on both sides, or for `_` letters on both.
        size_t end = i;
        while (end < s.size() && s[end] == c) ++end;
        const CharClass before =
            i > 0 ? ClassOfLast(s.substr(0, i))
                  : (context.line_start && !context.after_marker
                         ? CharClass::kSpace
                         : CharClass::kUnknown);
        const CharClass after =
            end < s.size()
                ? ClassOfFirst(s.substr(end))
                : (context.line_end ? CharClass::kSpace : CharClass::kUnknown);
        const bool literal =
            (before == CharClass::kSpace && after == CharClass::kSpace) ||
            (c == '_' && before == CharClass::kWord &&
             after == CharClass::kWord);
        for (; i < end; ++i) {
          if (!literal || i == block) out += '\\';
          out += c;
        }
        continue;
      }
      case '\\':
        escape = escape || last || IsAsciiPunct(s[i + 1]);
        break;
      case '`':
        escape = true;
        break;
      case '<':
        escape = escape || (last ? !context.line_end
                                 : IsAlpha(s[i + 1]) || s[i + 1] == '/' ||
                                       s[i + 1] == '!' || s[i + 1] == '?');
        break;
      case '&':
        escape = escape || StartsEntity(s, i, !context.line_end);
        break;
      case '[':
        escape = escape || context.in_link_text ||
                 i < context.escape_brackets_before;
        break;
      case ']':
        escape = escape || context.in_link_text;
        break;
      case '!':
        // Before a link that follows the piece it would make an image.
        escape = escape || (last && !context.line_end);
        break;
    }
    if (escape) out += '\\';
    out += c;
    ++i;
  }
}

void AppendLinkDestination(std::string_view url, std::string& out) {
  bool plain = !url.empty();
  for (const char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    plain = plain && c > ' ' && c != 0x7F && c != '(' && c != ')' && c != '<' &&
            c != '>' && c != '\\';
  }
  if (!plain) out += '<';
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '\n') {
      out += "%0A";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '`') {
      // A code span is read before a link: a backtick here could close one
      // that the text opened before the link, or open one the text closes.
      out += "%60";
    } else if (c == '&' && StartsEntity(url, i, false)) {
      out += kAmpersand;
    } else {
      if (!plain && (c == '<' || c == '>' || c == '\\')) out += '\\';
      out += c;
    }
  }
  if (!plain) out += '>';
}

bool EndsInOpenBackslash(std::string_view s) {
  size_t run = 0;
  while (run < s.size() && s[s.size() - 1 - run] == '\\') ++run;
  return run % 2 == 1;
}

bool AppendInfoString(std::string_view language, std::string& out) {
  for (size_t i = 0; i < language.size(); ++i) {
    const auto c = static_cast<unsigned char>(language[i]);
    if (c < ' ' || c == 0x7F || c == '`' ||
        ClassOfFirst(language.substr(i)) == CharClass::kSpace) {
      return false;
    }
  }
  out.reserve(out.size() + language.size());
  for (size_t i = 0; i < language.size(); ++i) {
    const char c = language[i];
    if (c == '&' && StartsEntity(language, i, false)) {
      out += kAmpersand;
      continue;
    }
    if (c == '\\') out += '\\';
    out += c;
  }
  return true;
}

}  // namespace tarnwick::markdown
