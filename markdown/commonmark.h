// For tests: how a CommonMark parser reads a Markdown document, as its plain
// text and the elements (strong, emph, link...) it found in it; by two
// parsers, so that what one of them gets wrong shows.
//
// Pure functions; safe from any thread.

#ifndef TARNWICK_MARKDOWN_COMMONMARK_H_
#define TARNWICK_MARKDOWN_COMMONMARK_H_

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::markdown {

// One element of the document other than a paragraph or a piece of text.
struct Element {
  std::string type;    // cmark's name: "strong", "link", "code_block"...
  std::string text;    // The plain text inside it.
  std::string detail;  // A link's url, a code block's info string.
  bool operator==(const Element&) const = default;
};

// For test failures: the element as type("text", "detail").
void PrintTo(const Element& element, std::ostream* out);

struct Reading {
  std::string text;  // The plain text: text, code, and a line break per block.
  std::vector<Element> elements;  // In document order.
};

// How cmark, CommonMark's reference parser, reads `markdown`.
Reading ReadCommonMark(std::string_view markdown);

// How md4c, a second CommonMark parser, reads `markdown`, in cmark's terms
// (its element names; a character reference as written but for &amp;,
// &lt;, &gt;, &quot; and numeric ones), so that the two can be compared.
Reading ReadMd4c(std::string_view markdown);

// `s` with each run of white space as one space, none at the edges: Markdown
// keeps the words of a text, not its layout of blanks and lines.
std::string Words(std::string_view s);

// `s` without its white space.
std::string NonBlank(std::string_view s);

}  // namespace tarnwick::markdown

#endif  // TARNWICK_MARKDOWN_COMMONMARK_H_
