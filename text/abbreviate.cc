#include "text/abbreviate.h"

#include "text/utf8.h"

namespace tarnwick::text {

std::string Abbreviate(std::string_view s, size_t head, size_t tail) {
  if (s.size() <= head + tail) return std::string(s);
  // Walk the characters from the start, so that both cuts fall on the
  // boundaries that a reader of the whole text sees.
  size_t head_end = 0;
  size_t at = 0;
  size_t width = 0;
  while (at < s.size()) {
    DecodeRune(s.substr(at), width);
    if (at + width > head) break;
    at += width;
    head_end = at;
  }
  const size_t tail_from = s.size() - tail;
  while (at < tail_from) {
    DecodeRune(s.substr(at), width);
    at += width;
  }
  std::string out(s.substr(0, head_end));
  out += " [... ";
  out += std::to_string(at - head_end);
  out += " bytes cut ...] ";
  out += s.substr(at);
  return out;
}

}  // namespace tarnwick::text
