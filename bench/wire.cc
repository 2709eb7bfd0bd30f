/*
 * Builds and takes apart length-delimited fields on top of two base-128 integer helpers, and adds
 * or strips a 5-byte prefix around the result. A sender appends its fields to one string and
 * frames that; a receiver unframes the body first, then looks up a field in what is left. The
 * readers copy nothing: the views they return point into the caller's bytes, which must outlive
 * them.
 */
#include "bench/wire.h"

#include <cstdint>

namespace tarnwick::bench {
namespace {

void AppendVarint(std::string& out, uint64_t v) {
  // Low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC 0x02.
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

std::optional<uint64_t> ReadVarint(std::string_view& in) {
  uint64_t v = 0;
  // Shifts run from 0 to 63, so at most ten bytes are read; input that ends early, or a tenth byte
  // that still says more follow, yields nothing.
  for (int shift = 0; shift < 64 && !in.empty(); shift += 7) {
    const auto byte = static_cast<uint8_t>(in.front());
    in.remove_prefix(1);
    v |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return v;
  }
  return std::nullopt;
}

}  // namespace

void AppendStringField(std::string& message, int field,
                       std::string_view value) {
  AppendVarint(message, (static_cast<uint64_t>(field) << 3) | 2);
  AppendVarint(message, value.size());
  message += value;
}

std::optional<std::string_view> StringField(std::string_view message,
                                            int field) {
  while (!message.empty()) {
    const std::optional<uint64_t> key = ReadVarint(message);
    if (!key) return std::nullopt;
    switch (*key & 7) {
      case 0:
        if (!ReadVarint(message)) return std::nullopt;
        break;
      case 1:
      case 5: {
        const size_t n = (*key & 7) == 1 ? 8 : 4;
        if (message.size() < n) return std::nullopt;
        message.remove_prefix(n);
        break;
      }
      case 2: {
        const std::optional<uint64_t> n = ReadVarint(message);
        // Checked before the cast-free use below, so a length beyond the remaining bytes is
        // refused and not cut short by substr.
        if (!n || *n > message.size()) return std::nullopt;
        if (static_cast<int>(*key >> 3) == field) return message.substr(0, *n);
        message.remove_prefix(*n);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string GrpcFrame(std::string_view message) {
  const auto n = static_cast<uint32_t>(message.size());
  std::string out = {'\0', static_cast<char>(n >> 24),
                     static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
  return out += message;
}

std::optional<std::string_view> GrpcMessage(std::string_view body) {
  if (body.size() < 5 || body[0] != '\0') return std::nullopt;
  // Each byte passes through uint8_t because char may be signed, and 0x80 would otherwise spread
  // ones over the higher bytes.
  const uint32_t n =
      (static_cast<uint32_t>(static_cast<uint8_t>(body[1])) << 24) |
      (static_cast<uint32_t>(static_cast<uint8_t>(body[2])) << 16) |
      (static_cast<uint32_t>(static_cast<uint8_t>(body[3])) << 8) |
      static_cast<uint32_t>(static_cast<uint8_t>(body[4]));
  // The length must match exactly, so a truncated body and one with a second frame behind it are
  // both refused.
  if (body.size() != 5 + static_cast<size_t>(n)) return std::nullopt;
  return body.substr(5);
}

}  // namespace tarnwick::bench
