#include "dotenv/dotenv.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "error/system_message.h"
#include "text/quote.h"
#include "text/utf8.h"

extern char** environ;

namespace tarnwick::dotenv {
namespace {

// A blank separates words on a line: tab, vertical tab, form feed, carriage
// return, space, NEL and no-break space. A line feed is never a blank.
bool IsBlank(char32_t c) {
  switch (c) {
    case '\t':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      return false;
  }
}

// The bytes 0x80-0xFF whose Latin-1 character is a letter or a number.
bool IsLatin1LetterOrNumber(unsigned char b) {
  return b == 0xAA || b == 0xB5 || b == 0xBA ||
         (b >= 0xC0 && b != 0xD7 && b != 0xF7) || b == 0xB2 || b == 0xB3 ||
         b == 0xB9 || (b >= 0xBC && b <= 0xBE);
}

// A byte that may stand in a variable name before its separator. Blanks
// count byte by byte here: 0x85 and 0xA0 are the Latin-1 blanks.
bool IsKeyByte(unsigned char b) {
  if (b >= 0x80) return IsLatin1LetterOrNumber(b) || b == 0x85 || b == 0xA0;
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
         (b >= '0' && b <= '9') || b == '_' || b == '.' || IsBlank(b);
}

// The byte `b` as the character it stands for in a name: ASCII as is, a
// byte from 0x80 up as its Latin-1 character in UTF-8.
std::string Latin1Character(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  return {static_cast<char>(0xC0 | (b >> 6)),
          static_cast<char>(0x80 | (b & 0x3F))};
}

// Expansion copies a value at each reference, so a few short lines can ask
// for gigabytes. No real configuration comes near these bounds: one value,
// as the kernel's limit on one environment string, and all values produced
// by one file together.
constexpr size_t kMaxValueBytes = 128 * 1024;
constexpr size_t kMaxTotalBytes = 1024 * 1024;
// A .env larger than this is no configuration file (or is /dev/zero).
constexpr size_t kMaxFileBytes = 1024 * 1024;

bool IsNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

// The index of the first line feed or carriage return at or after `from`, or
// the size of `s`.
size_t LineEnd(std::string_view s, size_t from) {
  while (from < s.size() && !IsLineEnd(s[from])) ++from;
  return from;
}

// Parses one text. Keys are looked up while values are expanded, so the
// assignments made so far are indexed by key.
class Parser {
 public:
  // A value, or nullopt for one that expands beyond kMaxValueBytes.
  using Bounded = std::optional<std::string>;

  explicit Parser(std::string_view text) : text_(text) {}

  Result<Assignments> Run() {
    while (true) {
      if (!SkipToStatement()) return std::move(out_);
      if (auto done = Statement(); !done) return Fail(std::move(done.error()));
    }
  }

 private:
  // Skips white space and comment lines; false at the end of the text.
  bool SkipToStatement() {
    while (true) {
      while (pos_ < text_.size()) {
        size_t width;
        if (!text::IsWhiteSpace(text::DecodeRune(text_.substr(pos_), width)))
          break;
        pos_ += width;
      }
      if (pos_ == text_.size()) return false;
      if (text_[pos_] != '#') return true;
      const size_t lf = text_.find('\n', pos_);
      if (lf == std::string_view::npos) return false;
      pos_ = lf;
    }
  }

  void SkipBlanks() {
    while (pos_ < text_.size()) {
      size_t width;
      if (!IsBlank(text::DecodeRune(text_.substr(pos_), width))) break;
      pos_ += width;
    }
  }

  // Parses "[export ]KEY<sep>value" at pos_, leaving pos_ after it.
  Result<void> Statement() {
    SkipBlanks();
    constexpr std::string_view kExport = "export";
    if (text_.substr(pos_).starts_with(kExport)) {
      const size_t after = pos_ + kExport.size();
      size_t width;
      if (after < text_.size() &&
          IsBlank(text::DecodeRune(text_.substr(after), width))) {
        pos_ = after;
        SkipBlanks();
      }
    }
    if (pos_ == text_.size()) return Fail("zero length string");

    const size_t key_start = pos_;
    size_t i = key_start;
    if (!rest_has_no_separator_) {
      for (; i < text_.size(); ++i) {
        const auto b = static_cast<unsigned char>(text_[i]);
        if (b == '=' || b == ':') break;
        if (!IsKeyByte(b)) {
          const size_t end = LineEnd(text_, i);
          const size_t near_end = end < text_.size() ? end + 1 : end;
          return Fail(
              "unexpected character " + text::Quote(Latin1Character(b)) +
              " in variable name near " +
              text::Quote(text_.substr(key_start, near_end - key_start)));
        }
      }
    }
    std::string key;
    if (rest_has_no_separator_ || i == text_.size()) {
      // Every byte to the end is a name byte, so no later statement finds a
      // separator either; remembering it keeps parsing linear.
      rest_has_no_separator_ = true;
    } else {
      key = TrimTrailingWhiteSpace(text_.substr(key_start, i - key_start));
      pos_ = i + 1;
      SkipBlanks();
    }

    auto value = Value();
    if (!value) return Fail(std::move(value.error()));
    if (!*value || (*value)->size() > kMaxValueBytes) {
      return Fail("value of " + text::Quote(key) + " is longer than " +
                  std::to_string(kMaxValueBytes) + " bytes");
    }
    produced_ += (*value)->size();
    if (produced_ > kMaxTotalBytes) {
      return Fail("values are longer than " + std::to_string(kMaxTotalBytes) +
                  " bytes in all");
    }
    Assign(std::move(key), std::move(**value));
    return {};
  }

  static std::string TrimTrailingWhiteSpace(std::string_view s) {
    size_t end = 0;
    for (size_t i = 0; i < s.size();) {
      size_t width;
      const char32_t c = text::DecodeRune(s.substr(i), width);
      i += width;
      if (!text::IsWhiteSpace(c)) end = i;
    }
    return std::string(s.substr(0, end));
  }

  Result<Bounded> Value() {
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      return Quoted();
    }
    return Unquoted();
  }

  // A value in quotes, which may span lines; pos_ ends after the closing
  // quote.
  Result<Bounded> Quoted() {
    const size_t open = pos_;
    const char quote = text_[open];
    size_t close = open + 1;
    while (close < text_.size() &&
           (text_[close] != quote || text_[close - 1] == '\\')) {
      ++close;
    }
    if (close == text_.size()) {
      return Fail("unterminated quoted value " +
                  std::string(text_.substr(open, LineEnd(text_, open) - open)));
    }
    pos_ = close + 1;
    std::string_view inner = text_.substr(open, close + 1 - open);
    while (!inner.empty() && inner.front() == quote) inner.remove_prefix(1);
    while (!inner.empty() && inner.back() == quote) inner.remove_suffix(1);
    if (quote == '\'') return std::string(inner);
    return Expand(Unescape(inner));
  }

  // Double-quote escapes: \n and \r first, then a backslash before any
  // character but "$" is dropped. "\$" is left for Expand.
  static std::string Unescape(std::string_view s) {
    std::string lines;
    lines.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() &&
          (s[i + 1] == 'n' || s[i + 1] == 'r')) {
        lines += s[i + 1] == 'n' ? '\n' : '\r';
        ++i;
      } else {
        lines += s[i];
      }
    }
    std::string out;
    out.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] == '\\' && i + 1 < lines.size() && lines[i + 1] != '$') ++i;
      out += lines[i];
    }
    return out;
  }

  // A value to the end of its line, less a trailing comment and the blanks
  // at both ends; pos_ ends at the line end.
  Result<Bounded> Unquoted() {
    const size_t end = LineEnd(text_, pos_);
    std::string_view line = text_.substr(pos_, end - pos_);
    pos_ = end;

    // The comment starts at the last "#" that directly follows a blank.
    size_t value_end = line.size();
    bool after_blank = false;
    for (size_t i = 0; i < line.size();) {
      size_t width;
      const char32_t c = text::DecodeRune(line.substr(i), width);
      if (c == '#' && after_blank) value_end = i;
      after_blank = IsBlank(c);
      i += width;
    }
    line = line.substr(0, value_end);

    size_t first = line.size();
    size_t last = 0;
    for (size_t i = 0; i < line.size();) {
      size_t width;
      const char32_t c = text::DecodeRune(line.substr(i), width);
      if (!IsBlank(c)) {
        if (first == line.size()) first = i;
        last = i + width;
      }
      i += width;
    }
    if (first == line.size()) return std::string();
    return Expand(line.substr(first, last - first));
  }

  // Replaces $NAME and ${NAME} with what this text assigned to NAME before.
  // "\$" is a literal "$"; a "$" before anything but a name stays as it is.
  // Nullopt once the result would exceed kMaxValueBytes.
  std::optional<std::string> Expand(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '$') {
        out += '$';
        ++i;
        continue;
      }
      if (s[i] != '$') {
        out += s[i];
        continue;
      }
      size_t name_start = i + 1;
      if (name_start < s.size() && s[name_start] == '{') ++name_start;
      size_t name_end = name_start;
      while (name_end < s.size() && IsNameByte(s[name_end])) ++name_end;
      if (name_end == name_start) {
        out += '$';
        continue;
      }
      const std::string name(s.substr(name_start, name_end - name_start));
      if (auto it = index_.find(name); it != index_.end()) {
        const std::string& value = out_[it->second].second;
        if (out.size() + value.size() > kMaxValueBytes) return std::nullopt;
        out += value;
      }
      if (name_end < s.size() && s[name_end] == '}') ++name_end;
      i = name_end - 1;
    }
    return out;
  }

  void Assign(std::string key, std::string value) {
    if (auto it = index_.find(key); it != index_.end()) {
      out_[it->second].second = std::move(value);
      return;
    }
    index_.emplace(key, out_.size());
    out_.emplace_back(std::move(key), std::move(value));
  }

  const std::string_view text_;
  size_t pos_ = 0;
  bool rest_has_no_separator_ = false;
  size_t produced_ = 0;  // Bytes of all values so far, replaced ones too.
  Assignments out_;
  std::unordered_map<std::string, size_t> index_;
};

Error SystemError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + SystemMessage(err));
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", path, errno));
  std::string content;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      close(fd);
      return Fail(SystemError("read", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kMaxFileBytes) {
      close(fd);
      return Fail("read " + path + ": file is larger than " +
                  std::to_string(kMaxFileBytes) + " bytes");
    }
  }
  close(fd);
  return content;
}

// The environment cannot hold an empty name, a name with "=", or a NUL byte.
bool EnvironmentAccepts(const std::string& key, const std::string& value) {
  return !key.empty() &&
         key.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         value.find('\0') == std::string::npos;
}

}  // namespace

Result<Assignments> Parse(std::string_view src) {
  // CR LF reads as LF. Text without it, the usual case, is parsed in place.
  if (src.find("\r\n") == std::string_view::npos) return Parser(src).Run();
  std::string text;
  text.reserve(src.size());
  for (size_t i = 0; i < src.size(); ++i) {
    if (src[i] == '\r' && i + 1 < src.size() && src[i + 1] == '\n') continue;
    text += src[i];
  }
  return Parser(text).Run();
}

Result<void> Load(const std::string& path) {
  auto content = ReadFile(path);
  if (!content) return Fail(std::move(content.error()));
  auto assignments = Parse(*content);
  if (!assignments) return Fail(std::move(assignments.error()));

  std::unordered_set<std::string> present;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view name(*entry);
    present.emplace(name.substr(0, name.find('=')));
  }
  for (const auto& [key, value] : *assignments) {
    if (present.contains(key) || !EnvironmentAccepts(key, value)) continue;
    setenv(key.c_str(), value.c_str(), 1);
  }
  return {};
}

}  // namespace tarnwick::dotenv
