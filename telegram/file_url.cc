/*
 * Builds a download address from a base URL, copied as given, and a token and path escaped byte by
 * byte.
 */
#include "telegram/file_url.h"

#include <fmt/format.h>

namespace tarnwick::telegram {
namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// `bytes` with every byte outside the unreserved set and `keep` written as
// %XX.
std::string Encode(std::string_view bytes, char keep) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Where char is signed, byte 0xC3 would be negative; as unsigned it prints as %C3.
    const auto u = static_cast<unsigned char>(c);
    // "%" is not kept, so text already escaped is escaped again: "%41" becomes "%2541".
    if (Unreserved(u) || c == keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

}  // namespace

std::string FileUrlToken(std::string_view token) { return Encode(token, ':'); }

std::string FileUrl(std::string_view base_url, std::string_view token,
                    std::string_view file_path) {
  return fmt::format("{}/file/bot{}/{}", base_url, FileUrlToken(token),
                     Encode(file_path, '/'));
}

}  // namespace tarnwick::telegram
