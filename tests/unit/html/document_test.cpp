/*
 * Tests html::Document parsing and the selector, text and attribute queries on the Selection it
 * yields. It uses small pages whose expected trees follow the HTML parsing rules. Parse aborts on
 * a parse failure so that every case can use the document directly. LabelsOf flattens a selection
 * into ids, or bracketed tag names, so document order and the exact set of matched nodes compare
 * as one vector. The cases cover class and id matching, name case per namespace, descendant search
 * from one or many contexts, plain and byte-bounded text, attribute lookup and recovery from
 * malformed markup.
 */
#include "html/document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "html/text.h"

namespace {

html::Document Parse(const std::string& page) {
  auto doc = html::Document::Parse(page);
  EXPECT_TRUE(doc.Ok()) << (doc.Ok() ? "" : doc.Error().Text());
  // Aborts because the helper must return a Document and has none to return after an error.
  if (!doc.Ok()) std::abort();
  return *doc;
}

// Each node of a selection by its id, or by its name when it has none.
std::vector<std::string> LabelsOf(const html::Selection& sel) {
  std::vector<std::string> out;
  for (const html::Selection node : sel) {
    std::string name = node.Name();
    // Builds "<name>" in place, which is used as the label when the node has no id attribute.
    name.insert(0, 1, '<').push_back('>');
    out.push_back(node.Attr("id").value_or(name));
  }
  return out;
}

using Labels = std::vector<std::string>;

TEST(ClassSelector, MatchesWholeWordsOnly) {
  // Only space, tab, line feed, form feed and carriage return separate class names, whether raw or
  // written as a character reference. Every other space joins words, and matching is
  // case-sensitive.
  const struct {
    std::string name;
    std::string class_attr;  // raw attribute source, inside double quotes
    bool match;
  } cases[] = {
      {"only class", "component", true},
      {"among others", "box component wide", true},
      {"surrounding spaces", "  component  ", true},
      {"split at tab", "x\tcomponent", true},
      {"split at line feed", "x\ncomponent", true},
      {"split at form feed", "x\fcomponent", true},
      {"split at raw carriage return", "x\rcomponent", true},
      {"split at referenced carriage return", "x&#13;component", true},
      {"split at referenced tab", "x&#9;component&#9;", true},
      {"no-break space does not split", "x\u00A0component", false},
      {"referenced no-break space does not split", "component&nbsp;x", false},
      {"vertical tab does not split", "x&#11;component", false},
      {"ideographic space does not split", "x\u3000component", false},
      {"prefix of a longer word", "component_name", false},
      {"hyphenated longer word", "component-status", false},
      {"suffix of a longer word", "subcomponent", false},
      {"capitalised", "Component", false},
      {"upper case", "COMPONENT", false},
      {"empty attribute", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse("<div id=t class=\"" + c.class_attr + "\"></div>");
    EXPECT_EQ(doc.Root().Find(".component").Size(), c.match ? 1u : 0u);
  }
}

TEST(ClassSelector, ElementWithoutClassAttributeNeverMatches) {
  // A bare class attribute has an empty value, so it matches no class. Element a has no class
  // attribute at all.
  auto doc = Parse("<div id=a></div><div id=b class></div><p class=x></p>");
  EXPECT_EQ(doc.Root().Find(".x").Size(), 1u);
  EXPECT_EQ(doc.Root().Find(".a").Size(), 0u);
  EXPECT_EQ(doc.Root().Find(".b").Size(), 0u);
}

TEST(ClassSelector, CompoundNeedsEveryPart) {
  const std::string page =
      "<div id=ab class='a b'></div><div id=a class=a></div>"
      "<span id=sab class='b a'></span><div id=main class='a b'></div>";
  // A compound selector needs every part on one element, in any class order. #main#other asks for
  // two ids at once, which no element has.
  const struct {
    std::string selector;
    Labels want;
  } cases[] = {
      {".a.b", {"ab", "sab", "main"}},
      {"div.a.b", {"ab", "main"}},
      {"div.a.b#main", {"main"}},
      {"span.a", {"sab"}},
      {".a.c", {}},
      {"#main.a", {"main"}},
      {"#main#other", {}},
  };
  auto doc = Parse(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(LabelsOf(doc.Root().Find(c.selector)), c.want);
  }
}

// The id must equal the selector's name exactly: a change of case, a trailing space or an extra
// word each breaks the match.
TEST(IdSelector, MatchesTheWholeValueExactly) {
  const struct {
    std::string id_attr;
    bool match;
  } cases[] = {
      {"statusbar_text", true},    {"Statusbar_text", false}, {"statusbar_text ", false},
      {"statusbar_text x", false}, {"statusbar", false},      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id_attr);
    auto doc = Parse("<span id=\"" + c.id_attr + "\">x</span>");
    EXPECT_EQ(doc.Root().Find("#statusbar_text").Size(), c.match ? 1u : 0u);
  }
}

TEST(ElementSelector, MatchesInEveryNamespace) {
  const std::string page =
      "<html><head><title id=page>Acme</title></head><body>"
      "<svg id=icon><title id=svgtitle>Icon</title>"
      "<foreignObject id=fo><div id=inner></div></foreignObject></svg>"
      "<math id=m><mi id=mi>x</mi></math>"
      "<DIV id=upper></DIV><my-Widget id=custom></my-Widget>"
      "</body></html>";
  // HTML element names match without regard to case, while SVG and MathML names match exactly.
  // Found names keep SVG's mixed case, but custom HTML elements come back in lower case.
  const struct {
    std::string selector;
    Labels want;
  } cases[] = {
      {"title", {"page", "svgtitle"}},
      {"TITLE", {"page"}},  // only HTML names ignore case
      {"svg", {"icon"}},
      {"foreignObject", {"fo"}},
      {"foreignobject", {}},  // SVG names compare exactly
      {"mi", {"mi"}},
      {"div", {"inner", "upper"}},
      {"Div", {"inner", "upper"}},
      {"my-widget", {"custom"}},
      {"MY-WIDGET", {"custom"}},
      {"svg title", {"svgtitle"}},
      {"head title", {"page"}},
  };
  auto doc = Parse(page);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector);
    EXPECT_EQ(LabelsOf(doc.Root().Find(c.selector)), c.want);
  }
  EXPECT_EQ(doc.Root().Find("#fo").Name(), "foreignObject");
  EXPECT_EQ(doc.Root().Find("#custom").Name(), "my-widget");
  EXPECT_EQ(doc.Root().Find("#svgtitle").Name(), "title");
}

// Find searches below each context element and never matches the element itself. From a it finds b
// and c; from c or d it finds nothing.
TEST(Find, YieldsDescendantsOnlyNeverTheContext) {
  auto doc = Parse(
      "<div id=a class=x><div id=b class=x><div id=c class=x></div></div></div>"
      "<div id=d class=x></div>");
  const auto all = doc.Root().Find(".x");
  EXPECT_EQ(LabelsOf(all), (Labels{"a", "b", "c", "d"}));
  EXPECT_EQ(LabelsOf(all.At(0).Find(".x")), (Labels{"b", "c"}));
  EXPECT_EQ(LabelsOf(all.At(2).Find(".x")), Labels{});
  EXPECT_EQ(LabelsOf(all.At(3).Find(".x")), Labels{});
}

// Results come in document order, each parent before its children and earlier siblings before
// later ones.
TEST(Find, DocumentOrderIsParentBeforeChildren) {
  auto doc = Parse(
      "<div id=1><p id=2><b id=3></b><i id=4></i></p><p id=5></p></div>"
      "<p id=6><i id=7></i></p>");
  EXPECT_EQ(LabelsOf(doc.Root().Find("body *")), (Labels{"1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(LabelsOf(doc.Root().Find("i")), (Labels{"4", "7"}));
}

TEST(Find, EachElementOnceAcrossOverlappingContexts) {
  auto doc = Parse(
      "<div id=outer class=ctx><span id=s1></span>"
      "<div id=inner class=ctx><span id=s2></span></div>"
      "<span id=s3></span></div>"
      "<div id=other><span id=s4></span></div>");
  // When contexts nest, an element under several of them appears once, in document order. The
  // selector "#inner, #other" selects nothing, so the search from it is empty too.
  const struct {
    std::string name;
    std::string context;
    Labels want_context;
    Labels want;
  } cases[] = {
      {"nested contexts", ".ctx", {"outer", "inner"}, {"s1", "s2", "s3"}},
      {"nested and disjoint contexts",
       "div",
       {"outer", "inner", "other"},
       {"s1", "s2", "s3", "s4"}},
      {"ancestor of every context", "body", {"<body>"}, {"s1", "s2", "s3", "s4"}},
      {"inner only", "#inner", {"inner"}, {"s2"}},
      {"disjoint only", "#inner, #other", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto context = doc.Root().Find(c.context);
    EXPECT_EQ(LabelsOf(context), c.want_context);
    EXPECT_EQ(LabelsOf(context.Find("span")), c.want);
  }
  // Nested contexts also yield each other, once.
  EXPECT_EQ(LabelsOf(doc.Root().Find("div").Find("div")), (Labels{"inner"}));
  // A * search from every div yields all their descendants once, and inner appears even though it
  // is itself a context.
  EXPECT_EQ(LabelsOf(doc.Root().Find("div").Find("*")), (Labels{"s1", "inner", "s2", "s3", "s4"}));
  // The spans have no children, so the search yields nothing.
  EXPECT_EQ(LabelsOf(doc.Root().Find("span").Find("*")), Labels{});
}

TEST(Find, DescendantCombinatorLooksAboveTheContext) {
  auto doc = Parse(
      "<section id=sec><div id=box><p id=p><b id=b1 class=x></b></p></div>"
      "</section><b id=b2 class=x></b>");
  // Ancestors named in a descendant selector may lie above the context, so from #p, "section .x"
  // matches b1 through the section. The matched element itself must be below the context, so b2 is
  // found only from html.
  const struct {
    std::string selector;
    std::string context;
    Labels want;
  } cases[] = {
      {"section .x", "#p", {"b1"}},       {"div p .x", "#p", {"b1"}},
      {"div p .x", "#box", {"b1"}},       {"p div .x", "#sec", {}},
      {"section section .x", "#sec", {}}, {".x", "#sec", {"b1"}},
      {"body .x", "html", {"b1", "b2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selector + " from " + c.context);
    EXPECT_EQ(LabelsOf(doc.Root().Find(c.context).Find(c.selector)), c.want);
  }
}

// Every query on an empty selection gives an empty result. This holds for First, At past the end,
// Text, Attr and Find, and for a default-constructed Selection.
TEST(Find, FirstMatchAndEmptyResults) {
  auto doc = Parse(
      "<div class=component><span class=component-status>Operational</span>"
      "<span class=component-status>Major Outage</span></div>");
  const auto status = doc.Root().Find(".component").First().Find(".component-status");
  EXPECT_EQ(status.Size(), 2u);
  EXPECT_EQ(status.First().Text(), "Operational");
  const auto none = doc.Root().Find(".component_name");
  EXPECT_TRUE(none.Empty());
  EXPECT_TRUE(none.First().Empty());
  EXPECT_EQ(none.Text(), "");
  EXPECT_EQ(none.Attr("id"), std::nullopt);
  EXPECT_EQ(none.Find("*").Size(), 0u);
  EXPECT_TRUE(status.At(2).Empty());
  EXPECT_EQ(html::Selection().Find("div").Size(), 0u);
  EXPECT_EQ(html::Selection().Text(), "");
}

// A selector that does not parse, such as the child combinator or an empty string, finds nothing
// instead of failing.
TEST(Find, InvalidSelectorGivesEmptySelection) {
  auto doc = Parse("<div><p>x</p></div>");
  EXPECT_EQ(doc.Root().Find("div > p").Size(), 0u);
  EXPECT_EQ(doc.Root().Find("").Size(), 0u);
  EXPECT_EQ(doc.Root().Find("p").Size(), 1u);
}

TEST(Text, ExtractionRules) {
  // Text joins the text of each selected element in order, with no separator. Nested matches
  // therefore repeat their inner text: xyz for the outer element, then y.
  const struct {
    std::string name;
    std::string page;
    std::string selector;
    std::string want;
  } cases[] = {
      {"text of every title joined with nothing",
       "<title>Acme Status</title><body><svg><title>Icon</title></svg>", "title",
       "Acme StatusIcon"},
      {"comments give no text", "<p id=t>a<!-- hidden -->b</p>", "#t", "ab"},
      {"line break adds nothing", "<p id=t>a<br>b</p>", "#t", "ab"},
      {"markup between words adds nothing", "<p id=t>a<b>b</b><i>c</i></p>", "#t", "abc"},
      {"white space kept", "<span id=t>\n  Operational\n</span>", "#t", "\n  Operational\n"},
      {"character references decoded", "<p id=t>A&amp;B&nbsp;&lt;C&gt;&#x263A;&eacute</p>", "#t",
       "A&B\u00A0<C>\u263A\u00E9"},
      {"nested selected elements repeat their text", "<div class=c>x<div class=c>y</div>z</div>",
       ".c", "xyzy"},
      {"script and style text are text nodes",
       "<div id=t><script>var a=1;</script><style>p{}</style></div>", "#t", "var a=1;p{}"},
      {"cdata in svg is text", "<svg id=t><![CDATA[a<b]]></svg>", "#t", "a<b"},
      {"template content is read", "<div id=t><template>x</template></div>", "#t", "x"},
      {"textarea keeps markup as text", "<textarea id=t><b>x</b></textarea>", "#t", "<b>x</b>"},
      {"no match gives empty text", "<p>x</p>", ".missing", ""},
      {"elements without text", "<div id=t><br><img></div>", "#t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.page);
    EXPECT_EQ(doc.Root().Find(c.selector).Text(), c.want);
  }
}

TEST(Text, DocumentNodeHoldsAllText) {
  auto doc = Parse("<title>T</title><p>a</p><!--c--><p>b</p>");
  EXPECT_EQ(doc.Root().Text(), "Tab");
  EXPECT_EQ(doc.Root().Find("html").Text(), "Tab");
  EXPECT_EQ(doc.Root().Name(), "");
  EXPECT_EQ(doc.Root().Attr("id"), std::nullopt);
}

TEST(Text, BoundedResultIsCutAtACharacterBoundary) {
  auto doc = Parse("<p>ab\u00E9</p><p>\u20ACc</p>");
  const auto ps = doc.Root().Find("p");
  // Text(max) keeps at most max bytes and drops a partial character at the end. é takes 2 bytes
  // and € takes 3, so a limit of 3 gives ab. A limit of 6 keeps ab plus é (4 bytes), because
  // adding € would need 7.
  const struct {
    std::size_t max;
    std::string want;
  } cases[] = {
      {0, ""},
      {1, "a"},
      {3, "ab"},
      {4, "ab\u00E9"},
      {6, "ab\u00E9"},
      {7, "ab\u00E9\u20AC"},
      {8,
       "ab\u00E9\u20AC"
       "c"},
      {100,
       "ab\u00E9\u20AC"
       "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(ps.Text(c.max), c.want);
  }
}

// Attr reads the first node's attribute and decodes references in the value. HTML attribute names
// are lowered, so either case finds them, but SVG's viewBox matches only in its own case.
TEST(Attr, FirstNodesAttribute) {
  auto doc = Parse(
      "<a id=l1 HREF='/x?a=1&amp;b=2' data-X=y></a><a id=l2 href=/y></a>"
      "<svg><path id=p viewBox='0 0 1 1'/></svg>");
  const auto links = doc.Root().Find("a");
  EXPECT_EQ(links.Attr("href"), "/x?a=1&b=2");
  EXPECT_EQ(links.Attr("HREF"), "/x?a=1&b=2");
  EXPECT_EQ(links.Attr("data-x"), "y");
  EXPECT_EQ(links.At(1).Attr("href"), "/y");
  EXPECT_EQ(links.Attr("title"), std::nullopt);
  const auto svg = doc.Root().Find("svg");
  EXPECT_EQ(svg.Find("*").Attr("viewBox"), "0 0 1 1");
  EXPECT_EQ(svg.Find("*").Attr("viewbox"), std::nullopt);
}

TEST(Parse, MalformedMarkupFollowsTheStandardAlgorithm) {
  // Recovery follows the standard tree builder. A div inside a table is moved before the table, so
  // nothing under the table matches. An unterminated quote swallows the rest of the input, so no p
  // is created.
  const struct {
    std::string name;
    std::string page;
    std::string selector;
    Labels want_ids;
    std::string want_text;
  } cases[] = {
      {"unclosed tags close at the end",
       "<div id=a class=component><span id=b class=component_name>API",
       ".component .component_name",
       {"b"},
       "API"},
      {"stray end tags are dropped",
       "</div></span><p id=a>x</p></table></p>",
       "p",
       {"a", "<p>"},
       "x"},
      {"misnested formatting is repaired with a copy",
       "<b id=b><i id=i>x</b>y</i>",
       "i",
       {"i", "i"},
       "xy"},
      {"block in a table is moved before it",
       "<table><div id=d class=c>x</div><tr><td>y</td></tr></table>",
       "table .c",
       {},
       ""},
      {"foster-parented element is found",
       "<table id=t><div id=d class=c>x</div></table>",
       "body .c",
       {"d"},
       "x"},
      {"nothing left inside the table",
       "<table id=t><div id=d class=c>x</div></table>",
       "#t *",
       {},
       ""},
      {"p closed by a block", "<p id=p>a<div id=d>b</div>", "p div", {}, ""},
      {"list items close each other", "<ul><li id=1>a<li id=2>b</ul>", "li", {"1", "2"}, "ab"},
      {"raw less-than in text", "<p id=p>a < b</p>", "#p", {"p"}, "a < b"},
      {"unterminated attribute value", "<p id=p class='x>y</p>", "p", {}, ""},
      {"implied html head and body", "text", "html body", {"<body>"}, "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.page);
    const auto sel = doc.Root().Find(c.selector);
    EXPECT_EQ(LabelsOf(sel), c.want_ids);
    EXPECT_EQ(sel.Text(), c.want_text);
  }
}

// Invalid bytes become U+FFFD: the two leading bytes give two replacement characters. The class
// value with a stray byte still splits, so component matches.
TEST(Parse, InvalidUtf8BecomesReplacementCharacters) {
  auto doc = Parse(
      "<title>\xFF\xFE Acme</title><div class='\xC3 component'>"
      "<span class=component_name>API\xE2\x82</span></div>");
  const std::string title = doc.Root().Find("title").Text();
  EXPECT_EQ(title, "\uFFFD\uFFFD Acme");
  EXPECT_TRUE(html::IsValidUtf8(title));
  const auto comp = doc.Root().Find(".component");
  ASSERT_EQ(comp.Size(), 1u);
  const std::string name = comp.Find(".component_name").Text();
  EXPECT_TRUE(html::IsValidUtf8(name));
  EXPECT_EQ(name.substr(0, 3), "API");
}

TEST(Parse, DoctypeDoesNotChangeTheTree) {
  const std::string body =
      "<title>Acme Status</title><div class=component><span "
      "class=component_name> API </span></div>";
  // Each prefix must yield the same six elements and the same text: white space, comments, a byte
  // order mark or a doctype.
  const std::string prefixes[] = {
      "",
      " \n\t",
      "<!-- leading comment -->\n",
      "<!--->",
      "<!DOCTYPE html>",
      "<!doctype HTML>\n",
      "\xEF\xBB\xBF<!DOCTYPE html>",
      "<!-- a --><!---->\n<!DOCTYPE html>",
      "<!--><!DOCTYPE html>",
      "<!-- <!DOCTYPE html> --><!DOCTYPE html>",
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
      "\"http://www.w3.org/TR/html4/strict.dtd\">",
  };
  for (const auto& prefix : prefixes) {
    SCOPED_TRACE(prefix);
    auto doc = Parse(prefix + body);
    EXPECT_EQ(LabelsOf(doc.Root().Find("*")),
              (Labels{"<html>", "<head>", "<title>", "<body>", "<div>", "<span>"}));
    EXPECT_EQ(doc.Root().Text(), "Acme Status API ");
  }
}

// Input that ends before any element still gets the implied html, head and body elements.
TEST(Parse, DocumentsThatEndEarly) {
  const struct {
    std::string name;
    std::string page;
    std::string want_text;
  } cases[] = {
      {"empty", "", ""},
      {"white space only", "  \n ", ""},
      {"doctype only", "<!DOCTYPE html>", ""},
      {"unclosed doctype", "<!DOCTYPE html", ""},
      {"unclosed comment", "<!-- <p>x</p>", ""},
      {"comment then text", "<!-- c -->x", "x"},
      {"byte order mark and text", "\xEF\xBB\xBFx", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.page);
    EXPECT_EQ(LabelsOf(doc.Root().Find("*")), (Labels{"<html>", "<head>", "<body>"}));
    EXPECT_EQ(doc.Root().Text(), c.want_text);
  }
}

TEST(Parse, CopiesOfADocumentShareTheTree) {
  // kept outlives both documents in the inner scope, and the checks after that scope read nodes
  // through it.
  html::Selection kept;
  {
    auto doc = Parse("<p id=a>x</p>");
    html::Document copy = doc;
    kept = copy.Root().Find("p");
  }
  // The selection keeps the tree alive after the documents are gone.
  EXPECT_EQ(kept.Text(), "x");
  EXPECT_EQ(kept.Attr("id"), "a");
}

}  // namespace
