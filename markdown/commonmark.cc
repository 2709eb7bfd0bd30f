/*
 * Reads Markdown with two independent parsers, cmark and md4c, into the same Reading: the whole
 * plain text and a list of elements. The cmark side walks a finished tree, once for the text and
 * once for the elements, while the md4c side builds both during the parse, in callbacks that share
 * one Md4cReader. Both list a parent before its children and use cmark's type names, so the two
 * results can be set side by side. Words and NonBlank reduce a text to what matters when blanks do
 * not.
 */
#include "markdown/commonmark.h"

#include <cmark.h>
#include <md4c.h>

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
      // The literal belongs to the node, so it is copied while the tree is still alive.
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
  // Ends the block with a line break so that the words of neighbouring blocks do not run together.
  if (cmark_node_get_type(node) == CMARK_NODE_PARAGRAPH ||
      cmark_node_get_type(node) == CMARK_NODE_HEADING) {
    out += '\n';
  }
}

// Adds elements in document order, skipping plain containers and text but still descending into
// them: "> *a*" gives a block_quote with text "a\n", then an emph with text "a". Nested text is
// thus repeated in every element around it.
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

// The state of one md4c parse: the reading so far, and the elements open.
struct Md4cReader {
  static constexpr size_t kNoElement = static_cast<size_t>(-1);
  Reading reading;
  // Indices into reading.elements; kNoElement for a block or span that is
  // no element of cmark's (a paragraph, the document).
  std::vector<size_t> open;

  // Adds to every open element, not just the innermost, to match what AppendText gathers from a
  // whole subtree.
  void Text(std::string_view s) {
    reading.text += s;
    for (const size_t e : open) {
      if (e != kNoElement) reading.elements[e].text += s;
    }
  }
  void Open(std::string type, std::string detail = "") {
    // The index is taken before the push, so it names the new element. Indices stay valid when the
    // vector grows, where pointers would not.
    open.push_back(reading.elements.size());
    reading.elements.push_back({std::move(type), "", std::move(detail)});
  }
};

// Takes the attribute as one run of bytes, so a character reference inside it stays as written.
std::string Attribute(const MD_ATTRIBUTE& a) {
  return std::string(a.text, a.size);
}

// A character reference as text: the few named ones a test meets, and
// numeric ones; any other as written.
std::string Entity(std::string_view e) {
  if (e == "&amp;") return "&";
  if (e == "&lt;") return "<";
  if (e == "&gt;") return ">";
  if (e == "&quot;") return "\"";
  if (e.size() > 3 && e[1] == '#') {
    const bool hex = e[2] == 'x' || e[2] == 'X';
    // Strips "&#" or "&#x" and the semicolon: "&#x41;" leaves "41", which the loop turns into 4 *
    // 16 + 1 = 65, 'A'.
    const std::string digits(e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3)));
    char32_t c = 0;
    for (const char d : digits) {
      c = c * (hex ? 16 : 10) +
          static_cast<char32_t>(d <= '9' ? d - '0' : (d | 0x20) - 'a' + 10);
      // Checked after each digit, so the next multiplication cannot overflow 32 bits however many
      // digits follow.
      if (c > 0x10FFFF) return std::string(e);
    }
    // CommonMark replaces code point zero with U+FFFD.
    if (c == 0) c = 0xFFFD;
    std::string out;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      // Encodes as UTF-8 by hand: 0xE9 becomes C3 A9, the top bits in the lead byte and six bits
      // in each byte after it.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
  }
  return std::string(e);
}

// Pushes exactly one entry on `open` for each block, since LeaveBlock pops one whatever the type.
// Returning 0 lets md4c go on; any other value would stop the parse.
int EnterBlock(MD_BLOCKTYPE type, void* detail, void* user) {
  auto& r = *static_cast<Md4cReader*>(user);
  switch (type) {
    case MD_BLOCK_QUOTE:
      r.Open("block_quote");
      break;
    case MD_BLOCK_CODE:
      r.Open("code_block",
             Attribute(static_cast<MD_BLOCK_CODE_DETAIL*>(detail)->info));
      break;
    case MD_BLOCK_HTML:
      r.Open("html_block");
      break;
    case MD_BLOCK_UL:
    case MD_BLOCK_OL:
      r.Open("list");
      break;
    case MD_BLOCK_LI:
      r.Open("item");
      break;
    case MD_BLOCK_H:
      r.Open("heading");
      break;
    case MD_BLOCK_HR:
      r.Open("thematic_break");
      break;
    default:
      r.open.push_back(Md4cReader::kNoElement);
  }
  return 0;
}

int LeaveBlock(MD_BLOCKTYPE type, void*, void* user) {
  auto& r = *static_cast<Md4cReader*>(user);
  // Popped before the line break is added, so the break reaches the enclosing elements and the
  // whole text but not the heading itself: "# a" gives a heading "a" here and "a\n" from
  // ReadCommonMark.
  r.open.pop_back();
  if (type == MD_BLOCK_P || type == MD_BLOCK_H) r.Text("\n");
  return 0;
}

int EnterSpan(MD_SPANTYPE type, void* detail, void* user) {
  auto& r = *static_cast<Md4cReader*>(user);
  switch (type) {
    case MD_SPAN_EM:
      r.Open("emph");
      break;
    case MD_SPAN_STRONG:
      r.Open("strong");
      break;
    case MD_SPAN_A:
      r.Open("link", Attribute(static_cast<MD_SPAN_A_DETAIL*>(detail)->href));
      break;
    case MD_SPAN_IMG:
      r.Open("image", Attribute(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src));
      break;
    case MD_SPAN_CODE:
      r.Open("code");
      break;
    default:
      // Keeps the stack balanced for LeaveSpan, which pops without looking at the type.
      r.open.push_back(Md4cReader::kNoElement);
  }
  return 0;
}

int LeaveSpan(MD_SPANTYPE, void*, void* user) {
  static_cast<Md4cReader*>(user)->open.pop_back();
  return 0;
}

// md4c delivers breaks, references and NUL characters as text of their own kinds; each is turned
// into the characters it stands for before it joins the reading.
int OnText(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* user) {
  auto& r = *static_cast<Md4cReader*>(user);
  const std::string_view s(text, size);
  switch (type) {
    case MD_TEXT_ENTITY:
      r.Text(Entity(s));
      break;
    case MD_TEXT_BR:
    case MD_TEXT_SOFTBR:
      r.Text("\n");
      break;
    case MD_TEXT_NULLCHAR:
      r.Text("\xEF\xBF\xBD");
      break;
    default:
      r.Text(s);
  }
  return 0;
}

}  // namespace

Reading ReadMd4c(std::string_view markdown) {
  Md4cReader reader;
  // Zeroed fields select md4c's plain CommonMark dialect, with no extensions, and leave the
  // optional callbacks unset.
  MD_PARSER parser{};
  parser.enter_block = EnterBlock;
  parser.leave_block = LeaveBlock;
  parser.enter_span = EnterSpan;
  parser.leave_span = LeaveSpan;
  parser.text = OnText;
  md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser,
           &reader);
  return std::move(reader.reading);
}

Reading ReadCommonMark(std::string_view markdown) {
  // The caller owns the tree that cmark returns; freeing the root frees every node, after both
  // walks have copied their strings.
  std::unique_ptr<cmark_node, decltype(&cmark_node_free)> doc(
      cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_DEFAULT),
      &cmark_node_free);
  Reading reading;
  AppendText(doc.get(), reading.text);
  Collect(doc.get(), reading.elements);
  return reading;
}

// Has the signature that GoogleTest looks up to print a value in a failed expectation.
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
      // A blank is only noted here and written before the next word, so leading and trailing ones
      // vanish: " a \n b " gives "a b".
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
  // After Words the only blank left is the space, so erasing that one character is enough.
  std::erase(words, ' ');
  return words;
}

}  // namespace tarnwick::markdown
