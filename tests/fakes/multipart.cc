/*
 * Takes the boundary from the content type, then walks the body from delimiter to delimiter,
 * shortening the view as it goes and copying out each part. A framing error returns a failure and
 * discards the parts read so far.
 */
#include "tests/fakes/multipart.h"

namespace tarnwick::fakes {

Result<std::vector<FormPart>> ParseMultipart(std::string_view content_type,
                                             std::string_view body) {
  constexpr std::string_view kType = "multipart/form-data;";
  if (!content_type.starts_with(kType)) {
    return Fail("not multipart/form-data: " + std::string(content_type));
  }
  const size_t at = content_type.find("boundary=");
  if (at == std::string_view::npos) return Fail("no boundary");
  std::string_view boundary = content_type.substr(at + 9);
  // Drops later parameters; without a semicolon find gives npos and the rest is kept.
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"' &&
      boundary.back() == '"') {
    boundary = boundary.substr(1, boundary.size() - 2);
  }
  if (boundary.empty()) return Fail("empty boundary");

  const std::string delimiter = "--" + std::string(boundary);
  if (!body.starts_with(delimiter)) return Fail("body does not open a part");
  body.remove_prefix(delimiter.size());
  std::vector<FormPart> parts;
  for (;;) {
    // Here the body always starts just behind a delimiter, where "--" marks the final one.
    if (body.starts_with("--")) {
      body.remove_prefix(2);
      if (!body.empty() && body != "\r\n") return Fail("data after the end");
      return parts;
    }
    if (!body.starts_with("\r\n")) return Fail("bad delimiter line");
    body.remove_prefix(2);
    const size_t head_end = body.find("\r\n\r\n");
    const size_t next = body.find("\r\n" + delimiter);
    // A blank line beyond the next delimiter belongs to a later part, so this one has no complete
    // head.
    if (head_end == std::string_view::npos || next == std::string_view::npos ||
        head_end > next) {
      return Fail("truncated part");
    }
    FormPart part;
    std::string_view head = body.substr(0, head_end);
    while (!head.empty()) {
      const size_t eol = head.find("\r\n");
      part.headers.emplace_back(head.substr(0, eol));
      head = eol == std::string_view::npos ? std::string_view()
                                           : head.substr(eol + 2);
    }
    for (const std::string& h : part.headers) {
      const size_t name_at = h.find("name=\"");
      if (h.starts_with("Content-Disposition:") &&
          name_at != std::string::npos) {
        // The 6 is the length of name=" itself: with it at 32 and the closing quote at 42, the
        // name is the 4 bytes from 38.
        const size_t end = h.find('"', name_at + 6);
        part.name = h.substr(name_at + 6, end - name_at - 6);
      }
    }
    part.value = body.substr(head_end + 4, next - head_end - 4);
    parts.push_back(std::move(part));
    // Also skips the CRLF before the delimiter, which is not part of the value.
    body.remove_prefix(next + 2 + delimiter.size());
  }
}

}  // namespace tarnwick::fakes
