/*
 * Tests html::Selector::Parse, which splits a selector at white space into compounds, each an
 * element name with lists of classes and ids. Each accepted case checks that the source text is
 * kept exactly and that every compound matches the expected parts. Element names are kept as
 * written and also in a lowered form. Refused inputs must fail with a non-empty message, and
 * chains longer than Selector::kMaxCompounds are refused.
 */
#include "html/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Expected parts of one compound: an empty element stands both for no element name and for "*", as
// the "*" and "*.a" cases show.
struct Want {
  std::string element;
  std::vector<std::string> classes;
  std::vector<std::string> ids;
};

TEST(SelectorParse, Accepted) {
  const struct {
    std::string text;
    std::vector<Want> want;
  } cases[] = {
      {"title", {{"title", {}, {}}}},
      {".component", {{"", {"component"}, {}}}},
      {".component_name", {{"", {"component_name"}, {}}}},
      {".component-status", {{"", {"component-status"}, {}}}},
      {"#statusbar_text", {{"", {}, {"statusbar_text"}}}},
      {"div.component#main", {{"div", {"component"}, {"main"}}}},
      {"div.a.b", {{"div", {"a", "b"}, {}}}},
      {"*", {{"", {}, {}}}},
      {"*.a", {{"", {"a"}, {}}}},
      {"div .x", {{"div", {}, {}}, {"", {"x"}, {}}}},
      {" \tdiv\n\f\r.x  span ", {{"div", {}, {}}, {"", {"x"}, {}}, {"span", {}, {}}}},
      {"foreignObject", {{"foreignObject", {}, {}}}},
      {".a\\.b", {{"", {"a.b"}, {}}}},
      {".\\31 23", {{"", {"123"}, {}}}},
      {"#caf\\e9", {{"", {}, {"caf\u00E9"}}}},
      {".\u00E9t\u00E9", {{"", {"\u00E9t\u00E9"}, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto sel = html::Selector::Parse(c.text);
    ASSERT_TRUE(sel.Ok()) << sel.Error().Text();
    // Text() keeps the input verbatim, including the leading and trailing white space of the
    // tab-and-newline case.
    EXPECT_EQ(sel->Text(), c.text);
    ASSERT_EQ(sel->Compounds().size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(sel->Compounds()[i].element, c.want[i].element);
      EXPECT_EQ(sel->Compounds()[i].classes, c.want[i].classes);
      EXPECT_EQ(sel->Compounds()[i].ids, c.want[i].ids);
    }
  }
}

TEST(SelectorParse, ElementNameIsAlsoKeptLowered) {
  auto sel = html::Selector::Parse("DiV");
  ASSERT_TRUE(sel.Ok());
  // The element name keeps its case as written for display, while element_lower holds the form
  // used to compare names.
  EXPECT_EQ(sel->Compounds()[0].element, "DiV");
  EXPECT_EQ(sel->Compounds()[0].element_lower, "div");
}

TEST(SelectorParse, Refused) {
  // Refused forms include every combinator other than white space, attribute and pseudo-class
  // syntax, empty class or id names, and escapes with nothing after the backslash.
  const std::string cases[] = {
      "",      "   ",     ".",       "#",  "div.", ".a..b", "div,p", "div > p", "div + p",
      "a ~ b", "a[href]", "a:hover", "\\", ".a\\", "div/",  "..a",   "# a",     "div\t>",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto sel = html::Selector::Parse(text);
    EXPECT_FALSE(sel.Ok());
    // Error() is read only after a failure, so a wrongly accepted case reports one failure instead
    // of also reading a missing error.
    if (!sel.Ok()) {
      EXPECT_FALSE(sel.Error().Text().empty());
    }
  }
}

TEST(SelectorParse, ChainLengthIsBounded) {
  std::string ok;
  // kMaxCompounds copies of "a " give exactly kMaxCompounds compounds, since trailing space adds
  // none; appending "a" makes one more.
  for (std::size_t i = 0; i < html::Selector::kMaxCompounds; ++i) ok += "a ";
  EXPECT_TRUE(html::Selector::Parse(ok).Ok());
  EXPECT_FALSE(html::Selector::Parse(ok + "a").Ok());
}

}  // namespace
