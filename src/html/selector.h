#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"

namespace html {

// A CSS selector of the small subset the page readers need: compound
// selectors made of an optional element name (or `*`) followed by any number
// of `.class` and `#id` parts, joined by the descendant combinator (white
// space). Examples: "title", ".component", "#statusbar_text",
// "div.component#main", "div .component-status".
//
// Matching rules:
//  - an element name matches elements of that name in any namespace; for
//    HTML elements the name compares ignoring ASCII case, for SVG and MathML
//    elements exactly (SVG's "foreignObject" keeps its capital O);
//  - `.name` matches when the class attribute, split at space, tab, line
//    feed, form feed and carriage return, holds `name` as one whole word,
//    compared exactly;
//  - `#name` matches when the id attribute equals `name` exactly;
//  - `A B` matches a B element that has an A ancestor. As with
//    querySelectorAll and jQuery's find, that ancestor may lie above the node
//    a query starts from; only the matched element itself must be below it.
class Selector {
 public:
  struct Compound {
    std::string element;        // as written; empty for any element
    std::string element_lower;  // ASCII-lowered, for HTML elements
    std::vector<std::string> classes;
    std::vector<std::string> ids;
  };

  // Longest chain of compounds accepted; longer ones are refused rather than
  // letting a caller-supplied selector make matching arbitrarily expensive.
  static constexpr std::size_t kMaxCompounds = 32;

  // Parses `text`. Identifiers may use CSS escapes (`\.` or `\2e `). Anything
  // outside the subset (other combinators, attribute selectors, pseudo
  // classes, selector lists) is an error.
  static utils::Result<Selector> Parse(std::string_view text);

  // The selector as it was given.
  const std::string& Text() const { return text_; }
  // The compounds from the outermost ancestor to the matched element.
  const std::vector<Compound>& Compounds() const { return compounds_; }

 private:
  Selector() = default;

  std::string text_;
  std::vector<Compound> compounds_;
};

}  // namespace html
