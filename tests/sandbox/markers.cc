#include "tests/sandbox/markers.h"

#include <cstdint>
#include <map>
#include <optional>

namespace tarnwick::sandbox {
namespace {

// The UTF-16 code units of the UTF-8 text `s`: two for each four-byte
// sequence, none for continuation bytes.
int64_t Utf16Units(std::string_view s) {
  int64_t units = 0;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u & 0xC0) != 0x80) units += u >= 0xF0 ? 2 : 1;
  }
  return units;
}

class Parser {
 public:
  explicit Parser(std::string_view line) : line_(line) {}

  Formatted Parse() {
    for (size_t i = 0; i < line_.size();) i = Step(i);
    return std::move(out_);
  }

 private:
  // Handles what starts at `i`; the position after it.
  size_t Step(size_t i) {
    const char c = line_[i];
    if (c == '*' || c == '_') {
      const char* type = c == '*' ? "bold" : "italic";
      if (const auto open = open_.find(c); open != open_.end()) {
        Entity(type, open->second, {});
        open_.erase(open);
        return i + 1;
      }
      // A pair with nothing between stays as typed.
      if (const size_t close = line_.find(c, i + 1);
          close != std::string_view::npos && close > i + 1) {
        open_[c] = Units();
        return i + 1;
      }
    }
    if (c == '`') {
      const size_t end = line_.find('`', i + 1);
      if (end != std::string_view::npos && end > i + 1) {
        const int64_t start = Units();
        Append(line_.substr(i + 1, end - i - 1));
        Entity("code", start, {});
        return end + 1;
      }
    }
    if (c == '[') {
      const size_t middle = line_.find("](", i + 1);
      const size_t end = middle == std::string_view::npos
                             ? middle
                             : line_.find(')', middle + 2);
      if (end != std::string_view::npos && middle > i + 1) {
        const int64_t start = Units();
        Append(line_.substr(i + 1, middle - i - 1));
        Entity("text_link", start,
               std::string(line_.substr(middle + 2, end - middle - 2)));
        return end + 1;
      }
    }
    Append(line_.substr(i, 1));
    return i + 1;
  }

  void Append(std::string_view s) { out_.text += s; }
  int64_t Units() const { return Utf16Units(out_.text); }

  // Adds an entity of `type` from `start` to the end of the text so far,
  // unless it would be empty.
  void Entity(const char* type, int64_t start, std::optional<std::string> url) {
    const int64_t length = Units() - start;
    if (length == 0) return;
    nlohmann::json entity = {
        {"type", type}, {"offset", start}, {"length", length}};
    if (url) entity["url"] = *url;
    out_.entities.push_back(std::move(entity));
  }

  std::string_view line_;
  Formatted out_;
  std::map<char, int64_t> open_;  // open marker -> where its entity starts
};

}  // namespace

Formatted ParseMarkers(std::string_view line) { return Parser(line).Parse(); }

}  // namespace tarnwick::sandbox
