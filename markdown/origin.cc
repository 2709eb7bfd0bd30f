/*
 * Turns a forward's origin into one line in two steps: the origin's type picks a name and perhaps
 * an address, then the name is written as plain text or as a link's text. Names are put on one
 * line before they are escaped, because AppendEscaped takes a piece without line breaks. An
 * unknown type leaves the name empty, and so the result.
 */
#include "markdown/origin.h"

#include <string_view>

#include "markdown/escape.h"
#include "text/utf8.h"

namespace tarnwick::markdown {
namespace {

// `name` on one line: each run of white space, line breaks included, as one
// space, none at the edges.
std::string OneLine(std::string_view name) {
  std::string line;
  bool blank = false;
  for (size_t i = 0; i < name.size();) {
    size_t width;
    const char32_t r = text::DecodeRune(name.substr(i), width);
    if (text::IsWhiteSpace(r)) {
      // A blank is only noted here and written before the next visible character, so "A\n# b"
      // gives "A # b" and blanks at either edge vanish.
      blank = !line.empty();
    } else {
      if (blank) line += ' ';
      blank = false;
      line.append(name.substr(i, width));
    }
    i += width;
  }
  return line;
}

// Whether `username` is one Telegram gives out, safe in an address.
bool IsUsername(std::string_view username) {
  if (username.empty()) return false;
  for (const char c : username) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
          (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string RenderForwardOrigin(const telegram::MessageOrigin& origin) {
  std::string name;
  std::string url;
  if (origin.type == "user") {
    const telegram::User& user = origin.sender_user;
    // OneLine also drops the joining space when either name is empty.
    name = OneLine(user.first_name + " " + user.last_name);
    if (IsUsername(user.username)) url = "https://t.me/" + user.username;
  } else if (origin.type == "hidden_user") {
    name = OneLine(origin.sender_user_name);
  } else if (origin.type == "chat") {
    name = OneLine(origin.chat.title);
  } else if (origin.type == "channel") {
    name = OneLine(origin.chat.title);
    // A link to a post needs both the public username and a positive message id; otherwise the
    // title stands alone.
    if (IsUsername(origin.chat.username) && origin.message_id > 0) {
      url = "https://t.me/" + origin.chat.username + "/" +
            std::to_string(origin.message_id);
    }
  }
  if (name.empty()) return {};
  std::string line = "Forwarded from ";
  EscapeContext context;
  // "Forwarded from " already opens the line, so the name cannot start a block.
  context.line_start = false;
  if (url.empty()) {
    context.escape_brackets_before = name.size();
    AppendEscaped(name, context, line);
    return line;
  }
  // The link's own `]` follows the name, so the name does not end the line.
  context.line_end = false;
  context.in_link_text = true;
  line += '[';
  AppendEscaped(name, context, line);
  line += "](";
  AppendLinkDestination(url, line);
  line += ')';
  return line;
}

}  // namespace tarnwick::markdown
