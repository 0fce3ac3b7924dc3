// The measurement of a page's nesting, checked against the HTML parser that
// the reader uses: it must not run deep on ordinary markup (or real pages
// would be refused), and must not run shallow by much on any markup (or deep
// pages would slip through to the parser).

#include <gtest/gtest.h>
#include <gumbo.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "html/shape.h"

namespace html::testing {
namespace {

// The element nesting of the tree the parser builds, html included, the
// document node not.
std::size_t ParsedDepth(const std::string& html) {
  // Walks the tree with an explicit stack instead of recursion, so pages tens of thousands of
  // levels deep cannot overflow the thread stack.
  GumboOptions options = kGumboDefaultOptions;
  // Gumbo stops recording parse errors after this many, so tag soup collects none; only the tree
  // is read here.
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, html.data(), html.size());
  struct Frame {
    const GumboNode* node;
    std::size_t depth;
  };
  // The document node sits at depth 0, so the html element counts as depth 1 and body as 2.
  std::vector<Frame> stack{{out->document, 0}};
  std::size_t deepest = 0;
  while (!stack.empty()) {
    const Frame f = stack.back();
    stack.pop_back();
    const GumboVector* children = nullptr;
    // Template nodes keep their children in the element union like ordinary elements, so both
    // count toward the depth; text and comment nodes have no children and are skipped.
    if (f.node->type == GUMBO_NODE_DOCUMENT) {
      children = &f.node->v.document.children;
    } else if (f.node->type == GUMBO_NODE_ELEMENT || f.node->type == GUMBO_NODE_TEMPLATE) {
      children = &f.node->v.element.children;
      deepest = std::max(deepest, f.depth);
    }
    if (children == nullptr) continue;
    for (unsigned i = 0; i < children->length; ++i) {
      stack.push_back({static_cast<const GumboNode*>(children->data[i]), f.depth + 1});
    }
  }
  // Frees the whole tree only after the walk, since every frame points into it.
  gumbo_destroy_output(&options, out);
  return deepest;
}

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// On ordinary markup the measurement may run at most one level deeper than the parser nests it and
// never shallower, so real pages are not refused as too deep.
TEST(HTMLShape, OrdinaryMarkupMeasuresAsTheParserNestsIt) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"unclosed paragraphs", "<div>" + Repeat("<p>text", 500) + "</div>"},
      {"unclosed list items", "<ul>" + Repeat("<li>item", 500) + "</ul>"},
      {"list items holding paragraphs and divs", "<ul>" + Repeat("<li><p>a<div>b</div>", 500)},
      {"unclosed table parts", "<table>" + Repeat("<tr><td>a<td>b<th>c", 500) + "</table>"},
      {"table sections", "<table>" + Repeat("<thead><tr><td>a<tbody><tr><td>b", 300)},
      {"definition lists", "<dl>" + Repeat("<dt>a<dd>b", 500) + "</dl>"},
      {"options", "<select>" + Repeat("<option>a<optgroup><option>b", 500) + "</select>"},
      {"void elements", Repeat("<img src=x><br><hr><input><meta><link><wbr><source>", 500)},
      {"anchors left open", Repeat("<a href=\"/x\">x", 500)},
      {"headings left open", Repeat("<h2>a<h3>b", 500)},
      {"buttons left open", Repeat("<button>a", 500)},
      {"forms inside forms", Repeat("<form>", 500)},
      {"SVG with self-closing children",
       Repeat("<svg><g><path d=\"M0 0\"/><circle r=\"1\"/></g><title>t</title></svg>", 300)},
      {"MathML", Repeat("<math><mi>x</mi><mo>+</mo><mn>1</mn></math>", 300)},
      {"markup in scripts, styles, text areas and titles",
       Repeat("<script>var s = \"<div><div>\";</script><style>a<b{}</style>"
              "<textarea><div></textarea><title><p></title>",
              300)},
      {"markup in comments and doctypes",
       "<!DOCTYPE html>" + Repeat("<!-- <div><div> --><!--><!---><!x <div>><?php <div> ?>", 300)},
      {"greater-than signs in quoted attributes",
       Repeat("<div title=\"a > b\" data-x='<div>'>x</div>", 300)},
      {"stray end tags", Repeat("</div></span></p></li></td></table>", 300)},
      {"misnested formatting", Repeat("<b><i>x</b>y</i>", 300)},
      {"upper-case tags", Repeat("<DIV><SPAN>x</Span></DIV>", 300)},
      {"noscript is markup", "<noscript>" + Repeat("<div>", 50)},
      {"a select drops other tags", "<select>" + Repeat("<div><title>", 50)},
  };
  for (const auto& [name, html] : cases) {
    const std::size_t parsed = ParsedDepth(html);
    // The second argument bounds the depth and the third the work; the largest uint64 here lifts
    // the work bound, and 100000 lies far above any depth these pages reach.
    const std::size_t measured = MeasureShape(html, 100000, ~std::uint64_t{0}).depth;
    EXPECT_LE(measured, parsed + 1) << name;
    EXPECT_GE(measured, parsed) << name;
  }
}

TEST(HTMLShape, NestingIsMeasured) {
  // Each expected 302 is 300 levels of the repeated markup plus html and body. Tables give four
  // levels per repetition (table, tbody, tr, td): 75 times 4 is 300. An unmatched </span> inside a
  // div closes nothing, so each "<span><div></span>" adds two levels: 150 times 2 is 300.
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"divs", Repeat("<div>", 300), 302},
      {"spans closed at the end", Repeat("<span>", 300) + Repeat("</span>", 300), 302},
      {"formatting elements", Repeat("<b>", 300), 302},
      {"self-closing HTML elements stay open", Repeat("<div/>", 300), 302},
      {"end tags of other elements do not close", Repeat("<div></span>", 300), 302},
      {"an unmatched end tag stops at a special element", Repeat("<span><div></span>", 150), 302},
      {"tables in cells, with their implied bodies", Repeat("<table><tr><td>", 75), 302},
      {"SVG groups", "<svg>" + Repeat("<g>", 299), 302},
      {"lists in list items", Repeat("<ul><li>", 150), 302},
      {"markup in noscript", "<p></p><noscript>" + Repeat("<div>", 299), 302},
  };
  for (const auto& [name, html, want] : cases) {
    // For these cases the measurement and the parser must agree exactly, not just within the
    // tolerance of the ordinary-markup test.
    EXPECT_EQ(MeasureShape(html).depth, want) << name;
    EXPECT_EQ(ParsedDepth(html), want) << name;
  }
}

// Random tag soup may measure shallower than the parser nests it, but never by more than a factor
// of three.
TEST(HTMLShape, TagSoupNeverMeasuresFarShallowerThanTheParserNestsIt) {
  const std::vector<std::string> names = {"div",       "span",
                                          "p",         "li",
                                          "ul",        "ol",
                                          "table",     "tr",
                                          "td",        "th",
                                          "tbody",     "caption",
                                          "a",         "b",
                                          "i",         "font",
                                          "nobr",      "button",
                                          "form",      "select",
                                          "option",    "optgroup",
                                          "dl",        "dt",
                                          "dd",        "h1",
                                          "h2",        "section",
                                          "svg",       "math",
                                          "g",         "path",
                                          "mi",        "foreignObject",
                                          "desc",      "title",
                                          "script",    "style",
                                          "textarea",  "br",
                                          "img",       "hr",
                                          "input",     "colgroup",
                                          "col",       "template",
                                          "object",    "applet",
                                          "marquee",   "pre",
                                          "address",   "center",
                                          "html",      "body",
                                          "head",      "frameset",
                                          "frame",     "iframe",
                                          "noscript",  "xmp",
                                          "plaintext", "image",
                                          "small",     "code",
                                          "u",         "menu",
                                          "summary",   "details",
                                          "ruby",      "rt",
                                          "wbr",       "embed",
                                          "noembed",   "noframes",
                                          "mtext",     "annotation-xml",
                                          "mo",        "isindex"};
  std::size_t checked = 0;
  // Seeding mt19937 with the round number makes every page reproducible from the seed printed on
  // failure.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    std::mt19937 rng(seed);
    std::string html;
    for (int k = 0; k < 2000; ++k) {
      // r picks the token kind: 0 to 4 a start tag (half), 5 to 7 an end tag, 8 a self-closing
      // tag, 9 a CDATA, comment or text marker.
      const unsigned r = rng() % 10;
      const std::string& name = names[rng() % names.size()];
      if (r < 5) {
        // One start tag in eight carries a color attribute; on a font tag inside SVG or MathML
        // that attribute makes the HTML parser leave foreign content.
        html += "<" + name + (rng() % 8 == 0 ? " color=red" : "") + ">";
      } else if (r < 8) {
        html += "</" + name + ">";
      } else if (r < 9) {
        html += "<" + name + "/>";
      } else {
        // CDATA sections only count inside foreign content, so these markers probe how the
        // measurement switches modes; "x" appears twice to make plain text a third of these picks.
        static const char* const kText[] = {"<![CDATA[", "]]>", "<!--", "-->", "x", "x"};
        html += kText[rng() % 6];
      }
    }
    const std::size_t parsed = ParsedDepth(html);
    const std::size_t measured = MeasureShape(html, 100000, ~std::uint64_t{0}).depth;
    // Multiplying avoids division rounding: with parsed 90, a measured depth of 30 passes and 29
    // fails.
    EXPECT_GE(measured * 3, parsed)
        << "seed " << seed << ": measured " << measured << ", parsed " << parsed;
    ++checked;
  }
  // Confirms that every one of the 300 seeds ran through to the end.
  EXPECT_EQ(checked, 300u);
}

// Work counts the open elements each tag has to look at, so it grows with tags times nesting
// depth.
TEST(HTMLShape, WorkGrowsWithTagsTimesNesting) {
  const Shape flat = MeasureShape(Repeat("<i></i>", 1000), 100000, ~std::uint64_t{0});
  const Shape deep =
      MeasureShape(Repeat("<div>", 400) + Repeat("<i></i>", 1000), 100000, ~std::uint64_t{0});
  // Flat markup has 2000 tags (1000 start, 1000 end), each allowed at most 3 units.
  EXPECT_LE(flat.work, 2000u * 3);
  // Under 400 open divs, each of the same 2000 tags costs at least 400 units.
  EXPECT_GE(deep.work, 2000u * 400);
  // Measuring stops once a bound is passed.
  EXPECT_EQ(MeasureShape(Repeat("<div>", 100000), 512).depth, 513u);
  // With a work bound of 1000, measuring stops no more than 3 units past it.
  EXPECT_LE(MeasureShape(Repeat("<div></div>", 100000), 100000, 1000).work, 1000u + 3);
}

}  // namespace
}  // namespace html::testing
