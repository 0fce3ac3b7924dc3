// Pages built to hurt the parser or the queries. Each must give a tree or a
// clean error: no crash, no stack overflow, no unbounded work.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "html/document.h"
#include "html/text.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

// Limits generous enough that only a runaway parse reaches them, so the
// tests do not depend on the speed of the machine.
html::ParseLimits Roomy() {
  html::ParseLimits limits;
  limits.max_input_bytes = 64 * 1024 * 1024;
  limits.max_duration = seconds(120);
  return limits;
}

constexpr std::size_t kDeep = 100000;

TEST(Hostile, DeeplyNestedElementsAreQueriedInLinearTime) {
  auto doc = html::Document::Parse(Repeat("<span class=c>", kDeep) + "x", Roomy());
  ASSERT_TRUE(doc.Ok()) << doc.Error().Text();
  const auto spans = doc->Root().Find("span");
  ASSERT_EQ(spans.Size(), kDeep);
  // Every span holds the one text node at the bottom.
  EXPECT_EQ(spans.Text(), std::string(kDeep, 'x'));
  EXPECT_EQ(spans.Find(".c").Size(), kDeep - 1);
  EXPECT_EQ(doc->Root().Find("span span").Size(), kDeep - 1);
  EXPECT_EQ(doc->Root().Find("body span .c").Size(), kDeep - 1);
  // The first match below each of them, as a reader asks per component.
  std::size_t with_inner = 0;
  std::size_t text_bytes = 0;
  for (const auto span : spans) {
    const auto inner = span.Find(".c").First();
    with_inner += inner.Size();
    text_bytes += inner.Text().size();
  }
  EXPECT_EQ(with_inner, kDeep - 1);
  EXPECT_EQ(text_bytes, kDeep - 1);
}

TEST(Hostile, DeeplyNestedTablesParseAndRelease) {
  // Four levels per repetition (table, tbody, tr, td): 400,000 deep.
  auto doc = html::Document::Parse(Repeat("<table><tr><td>", kDeep), Roomy());
  ASSERT_TRUE(doc.Ok()) << doc.Error().Text();
  EXPECT_EQ(doc->Root().Find("td").Size(), kDeep);
  EXPECT_EQ(doc->Root().Find("table tbody tr td").Size(), kDeep);
}

TEST(Hostile, DeepBodyDroppedForAFrameset) {
  // The parser frees the replaced body recursively; at this depth that needs
  // more than a default thread stack.
  constexpr std::size_t kDepth = 300000;
  auto doc = html::Document::Parse(Repeat("<span>", kDepth) + "<frameset>", Roomy());
  ASSERT_TRUE(doc.Ok()) << doc.Error().Text();
  EXPECT_EQ(doc->Root().Find("span").Size(), 0u);
  EXPECT_EQ(doc->Root().Find("frameset").Size(), 1u);
}

TEST(Hostile, QuadraticNestingEndsWithinTheTimeLimit) {
  // Each <div> makes the parser scan the whole stack of open elements.
  html::ParseLimits limits = Roomy();
  limits.max_duration = seconds(1);
  auto doc = html::Document::Parse(Repeat("<div>", kDeep), limits);
  if (doc.Ok()) {
    EXPECT_EQ(doc->Root().Find("div").Size(), kDeep);
  } else {
    EXPECT_EQ(doc.Error().Text(), "HTML parsing stopped: time limit reached");
  }
}

TEST(Hostile, RunawayParsesStopAtTheirLimit) {
  const std::string deep_text = Repeat("<span>", kDeep) + "<b>" + std::string(4 * 1024 * 1024, 'x');
  std::string attributes = "<p";
  for (int i = 0; i < 300000; ++i) attributes += " a" + std::to_string(i);
  attributes += ">";
  std::string formatting = "<div>";
  for (int i = 0; i < 3000; ++i) {
    formatting += "<b id=" + std::to_string(i) + ">";
  }
  formatting += "</div>" + Repeat("<p>x</p>", 3000);

  // Limits are made right before each parse, so a deadline is always in the
  // future when the parse starts.
  const auto time_limited = [] {
    html::ParseLimits limits = Roomy();
    limits.max_duration = milliseconds(500);
    return limits;
  };
  const auto deadline_limited = [] {
    html::ParseLimits limits = Roomy();
    limits.deadline = std::chrono::steady_clock::now() + milliseconds(500);
    return limits;
  };
  const auto memory_limited = [] {
    html::ParseLimits limits = Roomy();
    limits.max_memory_bytes = 32 * 1024 * 1024;
    return limits;
  };
  const std::string time_error = "HTML parsing stopped: time limit reached";
  const struct {
    std::string name;
    std::string page;
    std::function<html::ParseLimits()> limits;
    std::string want_error;
  } cases[] = {
      // Text under a formatting element high on a deep stack: the parser
      // rescans the stack for every character without allocating anything.
      {"text under deep formatting", deep_text, time_limited, time_error},
      {"text under deep formatting after a doctype",
       "<!DOCTYPE html><html><head></head><body>" + deep_text, time_limited, time_error},
      {"absolute deadline", "<!doctype html><!-- x --><body>" + deep_text, deadline_limited,
       time_error},
      // Duplicate attributes are checked pairwise inside one token.
      {"tag with many attributes", attributes, time_limited, time_error},
      // Every <p> reopens 3,000 formatting elements.
      {"reopened formatting elements", formatting, memory_limited,
       "HTML parsing stopped: memory limit of 33554432 bytes reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = html::Document::Parse(c.page, c.limits());
    ASSERT_FALSE(doc.Ok());
    EXPECT_EQ(doc.Error().Text(), c.want_error);
  }
}

TEST(Hostile, InputSizeLimit) {
  html::ParseLimits limits;
  limits.max_input_bytes = 16;
  EXPECT_TRUE(html::Document::Parse(std::string(16, 'a'), limits).Ok());
  auto doc = html::Document::Parse(std::string(17, 'a'), limits);
  ASSERT_FALSE(doc.Ok());
  EXPECT_EQ(doc.Error().Text(), "HTML document of 17 bytes exceeds the limit of 16 bytes");
}

TEST(Hostile, LimitsCanBeLifted) {
  html::ParseLimits limits;
  limits.max_input_bytes = std::numeric_limits<std::size_t>::max();
  limits.max_memory_bytes = std::numeric_limits<std::size_t>::max();
  limits.max_duration = std::chrono::steady_clock::duration::max();
  auto doc = html::Document::Parse("<p class=x>ok</p>", limits);
  ASSERT_TRUE(doc.Ok()) << doc.Error().Text();
  EXPECT_EQ(doc->Root().Find(".x").Text(), "ok");
}

TEST(Hostile, HugeTitle) {
  constexpr std::size_t kTitle = 10 * 1024 * 1024;
  const struct {
    std::string name;
    std::string title;
    std::size_t want_service;
  } cases[] = {
      {"one word", std::string(kTitle, 'a'), kTitle},
      {"space in the middle", std::string(kTitle / 2, 'a') + " " + std::string(kTitle / 2, 'b'),
       kTitle / 2},
      {"space at the start", std::string(kTitle, 'a').insert(0, 1, ' '), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = html::Document::Parse("<title>" + c.title + "</title>", Roomy());
    ASSERT_TRUE(doc.Ok()) << doc.Error().Text();
    const std::string text = doc->Root().Find("title").Text();
    EXPECT_EQ(text.size(), c.title.size());
    EXPECT_EQ(html::CutAtSpace(text).size(), c.want_service);
  }
}

TEST(Hostile, NestedTitlesRepeatTextOnlyUpToTheBound) {
  // SVG titles nest (an svg inside each); the text of all of them repeats
  // the inner text once per level, which would grow with the square of the
  // page.
  constexpr std::size_t kLevels = 50000;
  const std::string inner(1000, 'a');
  auto doc = html::Document::Parse(Repeat("<svg><title>", kLevels) + inner, Roomy());
  ASSERT_TRUE(doc.Ok()) << doc.Error().Text();
  const auto titles = doc->Root().Find("title");
  ASSERT_EQ(titles.Size(), kLevels);
  EXPECT_EQ(titles.Text().size(), html::Selection::kDefaultMaxTextBytes);
  EXPECT_EQ(titles.Text(2500), std::string(2500, 'a'));
  EXPECT_EQ(titles.At(kLevels - 1).Text(), inner);
}

// A small deterministic generator, so that failures reproduce.
class Prng {
 public:
  explicit Prng(std::uint64_t seed) : s_(seed) {}
  std::uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

 private:
  std::uint64_t s_;
};

TEST(Hostile, TagSoupKeepsTheTreeConsistent) {
  const std::vector<std::string> pieces = {
      "<div class='component'>",
      "</div>",
      "<span class=component_name>",
      "</span>",
      "<table>",
      "</table>",
      "<tr>",
      "<td>",
      "</td>",
      "<p>",
      "</p>",
      "<b>",
      "</b>",
      "<i id=x>",
      "</i>",
      "<a href=#>",
      "</a>",
      "<svg>",
      "</svg>",
      "<title>",
      "</title>",
      "<math>",
      "<mi>",
      "<foreignObject>",
      "<template>",
      "</template>",
      "<select>",
      "<option>",
      "<frameset>",
      "<!DOCTYPE html>",
      "<!--",
      "-->",
      "<![CDATA[",
      "]]>",
      "<script>",
      "</script>",
      "<style>",
      "<textarea>",
      "<plaintext>",
      "<li>",
      "<ul>",
      "<h1>",
      "<br/>",
      "<img src=x>",
      "text ",
      "&amp;",
      "&#0;",
      "&#xD800;",
      "\xFF",
      "\xC3",
      std::string(1, '\0'),
      " ",
      "<",
      ">",
      "\"",
      "'",
      "=",
      "</",
      "<body>",
      "</html>",
      "<head>",
      "<caption>",
      "<colgroup>",
      "<col>",
      "<form>",
      "<button>",
      "<marquee>",
      "<object>",
      "<nobr>",
      "<applet>",
      "<isindex>",
      "<image>",
      "<frame>",
      "<noscript>",
      "<xmp>",
      "<iframe>",
      "<noembed>",
      "<html id=2>",
      "<body class=c>",
  };
  Prng rng(20240611);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    std::string page;
    const std::size_t n = 1 + rng.Below(300);
    for (std::size_t i = 0; i < n; ++i) {
      page += pieces[rng.Below(pieces.size())];
    }
    auto doc = html::Document::Parse(page);
    ASSERT_TRUE(doc.Ok()) << doc.Error().Text();
    const auto all = doc->Root().Find("*");
    ASSERT_GE(all.Size(), 3u);  // html, head, body at least
    // Everything but the root element lies below some element.
    EXPECT_EQ(all.Find("*").Size(), all.Size() - 1);
    // All text lives in the root element. (Other elements may be named
    // html too: inside svg, <html> makes an SVG element.)
    const std::string text = doc->Root().Text();
    EXPECT_EQ(doc->Root().Find("html").First().Text(), text);
    EXPECT_TRUE(html::IsValidUtf8(text));
    for (const auto comp : doc->Root().Find(".component")) {
      EXPECT_TRUE(html::IsValidUtf8(comp.Find(".component_name").First().Text()));
    }
  }
}

TEST(Hostile, RandomBytesParse) {
  Prng rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string page(64 * 1024, '\0');
    for (char& c : page) c = static_cast<char>(rng.Next() & 0xFF);
    auto doc = html::Document::Parse(page);
    ASSERT_TRUE(doc.Ok()) << doc.Error().Text();
    EXPECT_TRUE(html::IsValidUtf8(doc->Root().Text()));
    EXPECT_GE(doc->Root().Find("*").Size(), 3u);
  }
}

}  // namespace
