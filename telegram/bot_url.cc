#include "telegram/bot_url.h"

namespace tarnwick::telegram {
namespace {

bool KeptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
         c == '~' || c == ':';
}

}  // namespace

std::string EncodeToken(std::string_view token) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(token.size());
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if (KeptAsIs(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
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

}  // namespace tarnwick::telegram
