#include "telegram/bot_url.h"

#include <charconv>
#include <optional>

namespace tarnwick::telegram {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// `bytes` with every byte other than an unreserved character or `keep`
// written as "%XX".
std::string PercentEncode(std::string_view bytes, char keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c) || ch == keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// `text` with its "%XX" escapes decoded, again and again until none is left:
// what a chain of servers that each decode once could make of it.
std::string DecodeFully(std::string_view text) {
  std::string current(text);
  for (;;) {
    std::string next;
    next.reserve(current.size());
    for (size_t i = 0; i < current.size(); ++i) {
      unsigned byte = 0;
      const char* hex = current.data() + i + 1;
      if (current[i] == '%' && i + 2 < current.size() &&
          std::from_chars(hex, hex + 2, byte, 16).ptr == hex + 2) {
        next += static_cast<char>(byte);
        i += 2;
      } else {
        next += current[i];
      }
    }
    if (next == current) return current;
    current = std::move(next);
  }
}

// The longest file path taken, PATH_MAX of Linux. Telegram's are a few
// dozen bytes; the bound also keeps DecodeFully's passes few.
constexpr size_t kMaxFilePath = 4096;

// Why `file_path` could lead out of the file directory, or nothing.
std::optional<std::string_view> Unsafe(std::string_view file_path) {
  if (file_path.empty()) return "an empty path";
  if (file_path.size() > kMaxFilePath) return "a path over 4096 bytes";
  if (file_path.front() == '/') return "an absolute path";
  for (const char ch : file_path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || ch == '\\') {
      return "a control character or backslash";
    }
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = file_path.find('/', start);
    const std::string_view segment = file_path.substr(
        start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty()) return "an empty segment";
    const std::string decoded = DecodeFully(segment);
    if (decoded == "." || decoded == "..") return "a dot segment";
    if (decoded.find_first_of(std::string_view("/\\\0", 3)) !=
        std::string::npos) {
      return "an escaped separator";
    }
    if (slash == std::string_view::npos) return std::nullopt;
    start = slash + 1;
  }
}

}  // namespace

std::string EncodeToken(std::string_view token) {
  return PercentEncode(token, ':');
}

std::string MethodUrl(std::string_view base_url, std::string_view token,
                      std::string_view method) {
  std::string url(base_url);
  url += "/bot";
  url += EncodeToken(token);
  url += '/';
  url += method;
  return url;
}

Result<std::string> FileUrl(std::string_view base_url, std::string_view token,
                            std::string_view file_path) {
  if (const std::optional<std::string_view> why = Unsafe(file_path)) {
    return Fail("unsafe file path, " + std::string(*why));
  }
  std::string url(base_url);
  url += "/file/bot";
  url += EncodeToken(token);
  url += '/';
  url += PercentEncode(file_path, '/');
  return url;
}

}  // namespace tarnwick::telegram
