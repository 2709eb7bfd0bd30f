#include "markdown/commonmark.h"

#include <cmark.h>

#include <memory>

namespace tarnwick::markdown {
namespace {

// Appends the plain text of `node` to `out`.
void AppendText(cmark_node* node, std::string& out) {
  switch (cmark_node_get_type(node)) {
    case CMARK_NODE_TEXT:
    case CMARK_NODE_CODE:
    case CMARK_NODE_CODE_BLOCK:
    case CMARK_NODE_HTML_INLINE:
    case CMARK_NODE_HTML_BLOCK:
      out += cmark_node_get_literal(node);
      return;
    case CMARK_NODE_SOFTBREAK:
    case CMARK_NODE_LINEBREAK:
      out += '\n';
      return;
    default:
      break;
  }
  for (cmark_node* c = cmark_node_first_child(node); c != nullptr;
       c = cmark_node_next(c)) {
    AppendText(c, out);
  }
  if (cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH ||
      cmark_node_get_type(node) == CMARK_NODE_HEADING) {
    out += '\n';
  }
}

void Collect(cmark_node* node, std::vector<Element>& out) {
  const cmark_node_type type = cmark_node_get_type(node);
  if (type != CMARK_NODE_DOCUMENT && type != CMARK_NODE_PARAGRAPH &&
      type != CMARK_NODE_TEXT && type != CMARK_NODE_SOFTBREAK &&
      type != CMARK_NODE_LINEBREAK) {
    Element element{cmark_node_get_type_string(node), "", ""};
    AppendText(node, element.text);
    if (type == CMARK_NODE_LINK || type == CMARK_NODE_IMAGE) {
      element.detail = cmark_node_get_url(node);
    } else if (type == CMARK_NODE_CODE_BLOCK) {
      element.detail = cmark_node_get_fence_info(node);
    }
    out.push_back(std::move(element));
  }
  for (cmark_node* c = cmark_node_first_child(node); c != nullptr;
       c = cmark_node_next(c)) {
    Collect(c, out);
  }
}

}  // namespace

Reading ReadCommonMark(std::string_view markdown) {
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT),
      &cmark_node_free);
  Reading reading;
  AppendText(doc.get(), reading.text);
  Collect(doc.get(), reading.elements);
  return reading;
}

void PrintTo(const Element& element, std::ostream* out) {
  *out << element.type << "(\"" << element.text << "\", \"" << element.detail
       << "\")";
}

std::string Words(std::string_view s) {
  std::string words;
  bool blank = false;
  for (const char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
        c == '\v') {
      blank = !words.empty();
      continue;
    }
    if (blank) words += ' ';
    blank = false;
    words += c;
  }
  return words;
}

std::string NonBlank(std::string_view s) {
  std::string words = Words(s);
  std::erase(words, ' ');
  return words;
}

}  // namespace tarnwick::markdown
