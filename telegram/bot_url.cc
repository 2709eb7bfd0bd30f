#include "telegram/bot_url.h"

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

std::string FileUrl(std::string_view base_url, std::string_view token,
                    std::string_view file_path) {
  std::string url(base_url);
  url += "/file/bot";
  url += EncodeToken(token);
  url += '/';
  url += PercentEncode(file_path, '/');
  return url;
}

}  // namespace tarnwick::telegram
