// The Status.io reader: the text mappings, picking the parts of a page, the
// bounds on hostile pages, and whole reads over loopback HTTP.

#include "metrics/statusio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "fixture.h"
#include "html/shape.h"
#include "metrics/atlassian.h"

namespace metrics::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// Wraps head and body in a minimal HTML document; the tests decide which parts the page carries.
std::string Page(const std::string& head, const std::string& body) {
  return "<!DOCTYPE html>\n<html><head>" + head + "</head><body>" + body + "</body></html>\n";
}

// One component block with the class words the reader looks for; the name class uses an underscore
// and the state class a hyphen.
std::string Component(const std::string& name, const std::string& state) {
  return "<div class=\"component\"><span class=\"component_name\">" + name +
         "</span><span class=\"component-status\">" + state + "</span></div>";
}

// The reserve keeps the 100,000-copy inputs below from growing the string again and again.
std::string Repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------
// Mappings

TEST(StatusIOMapping, ComponentStateTexts) {
  // The state texts must match exactly: changing case, adding a trailing space or a leading line
  // break gives 0, as do texts that are not on the list such as "Major Outage".
  const std::vector<std::pair<std::string, int>> cases = {
      {"Operational", 1},          {"Planned Maintenance", 2},
      {"Degraded Performance", 3}, {"Partial Service Disruption", 4},
      {"Service Disruption", 5},   {"Security Issue", 6},
      {"operational", 0},          {"Operational ", 0},
      {"\nOperational", 0},        {"Major Outage", 0},
      {"Partial Outage", 0},       {"", 0},
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(StatusIOComponentStatus(text), code) << text;
  }
}

TEST(StatusIOMapping, OverallTexts) {
  // Only three overall texts map, to 1, 2 and 4. "Degraded Performance" and "Security Issue" give
  // 0 here, although they map as component states.
  const std::vector<std::pair<std::string, int>> cases = {
      {"All Systems Operational", 1},
      {"Planned Maintenance In Progress", 2},
      {"Active Issue", 4},
      {"all systems operational", 0},
      {" All Systems Operational", 0},
      {"Major Outage", 0},
      {"Degraded Performance", 0},
      {"Security Issue", 0},
      {"", 0},
  };
  for (const auto& [text, code] : cases) {
    EXPECT_EQ(StatusIOOverallStatus(text), code) << text;
  }
}

// ---------------------------------------------------------------------------
// Picking the parts of a page

TEST(StatusIOPageParts, ServiceNameIsTheTitleCutAtTheFirstSpace) {
  // The cut is made only at U+0020. A leading line break followed by indentation leaves "\n", and
  // a leading space leaves nothing. Tab and the decoded no-break space (C2 A0) do not cut. Every
  // title element, including one inside SVG, is joined before the cut, so "Acme" and "Logo mark"
  // give "AcmeLogo".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"first word", Page("<title>Acme Cloud Status</title>", ""), "Acme"},
      {"one word", Page("<title>Acme</title>", ""), "Acme"},
      {"leading line break and indentation", Page("<title>\n    Acme Status\n</title>", ""), "\n"},
      {"leading space", Page("<title> Acme</title>", ""), ""},
      {"tab does not cut", Page("<title>Acme\tCloud Status</title>", ""), "Acme\tCloud"},
      {"no-break space does not cut", Page("<title>Acme&nbsp;Cloud Status</title>", ""),
       "Acme\xC2\xA0"
       "Cloud"},
      {"no title", Page("", "<h1>Acme Status</h1>"), ""},
      {"empty title", Page("<title></title>", ""), ""},
      {"inline SVG title is joined",
       Page("<title>Acme</title>", "<svg><title>Logo mark</title><path d=\"M0 0\"/></svg>"),
       "AcmeLogo"},
      {"two titles are joined", Page("<title>Acme</title><title>Two Words</title>", ""), "AcmeTwo"},
      {"character references decode", Page("<title>Acme&amp;Co Status</title>", ""), "Acme&Co"},
  };
  for (const auto& [name, html, want] : cases) {
    auto page = ReadStatusIOPage(html);
    ASSERT_TRUE(page) << name << ": " << page.Error().Text();
    EXPECT_EQ(page->service, want) << name;
  }
}

// Names lose leading and trailing ASCII white space, no-break, ideographic and em spaces, but keep
// their inner spaces. States keep their line breaks untouched, while markup and comments inside
// both are dropped and only their text remains.
TEST(StatusIOPageParts, ComponentNamesAreTrimmedAndStatesAreNot) {
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"plain", Component("API", "Operational"), "API", "Operational"},
      {"spaces and line breaks", Component("\n   API \t\r\n", "Operational"), "API", "Operational"},
      {"no-break spaces", Component("&nbsp;API&nbsp;", "Operational"), "API", "Operational"},
      {"ideographic and em spaces",
       Component("\xE3\x80\x80"
                 "API\xE2\x80\x83",
                 "x"),
       "API", "x"},
      {"inner white space kept", Component(" Billing &amp; Invoices ", "x"), "Billing & Invoices",
       "x"},
      {"state with a line break", Component("API", "\nOperational\n"), "API", "\nOperational\n"},
      {"state with markup inside", Component("API", "<b>Oper</b>ational<!-- x --><br>"), "API",
       "Operational"},
      {"name from nested markup", Component("<a href=\"/c\"><b>A</b>PI</a>", "x"), "API", "x"},
  };
  for (const auto& [name, html, want_name, want_state] : cases) {
    auto page = ReadStatusIOPage(Page("", html));
    ASSERT_TRUE(page) << name << ": " << page.Error().Text();
    ASSERT_THAT(page->components, SizeIs(1)) << name;
    EXPECT_EQ(page->components[0].name, want_name) << name;
    EXPECT_EQ(page->components[0].state, want_state) << name;
  }
}

TEST(StatusIOPageParts, ComponentStructure) {
  using Parts = std::vector<std::pair<std::string, std::string>>;
  // Flattens the components into name and state pairs, so a whole page can be compared with one
  // expected list.
  auto parts = [](const StatusIOPage& p) {
    Parts out;
    for (const auto& c : p.components) out.emplace_back(c.name, c.state);
    return out;
  };
  // Each element with the component class gives one entry, in document order, outer before inner.
  // A component takes the first name and the first state found below it, so the outer one in the
  // nested case reads Inner's name and state. A missing name or state element gives an empty
  // string. Class words compare exactly and case-sensitively, so "Component" and "components" do
  // not count.
  const std::vector<std::tuple<std::string, std::string, Parts>> cases = {
      {"two state elements: the first counts",
       "<div class=\"component\"><span class=\"component_name\">API</span>"
       "<span class=\"component-status\">Operational</span>"
       "<span class=\"component-status\">Service Disruption</span></div>",
       {{"API", "Operational"}}},
      {"nested components: both, outer first, outer takes the first name below it",
       "<div class=\"component\"><div class=\"component\">"
       "<span class=\"component_name\">Inner</span>"
       "<span class=\"component-status\">Operational</span></div>"
       "<span class=\"component_name\">Outer</span></div>",
       {{"Inner", "Operational"}, {"Inner", "Operational"}}},
      {"no name element",
       "<div class=\"component\"><span class=\"component-status\">"
       "Operational</span></div>",
       {{"", "Operational"}}},
      {"no state element",
       "<div class=\"component\"><span class=\"component_name\">A</span></div>",
       {{"A", ""}}},
      {"classes among others",
       "<li class=\"x component  y\"><i class=\"a component_name\">A</i>"
       "<i class=\"component-status b\">Operational</i></li>",
       {{"A", "Operational"}}},
      {"class words compare exactly",
       "<div class=\"Component\">x</div><div class=\"component_name\">y</div>"
       "<div class=\"component-status\">z</div><div class=\"components\">w</div>",
       {}},
      {"name and state outside the component do not count",
       "<span class=\"component_name\">Lost</span><div class=\"component\"></div>"
       "<span class=\"component-status\">Operational</span>",
       {{"", ""}}},
      {"document order",
       Component("B", "Operational") + Component("A", "Security Issue"),
       {{"B", "Operational"}, {"A", "Security Issue"}}},
  };
  for (const auto& [name, html, want] : cases) {
    auto page = ReadStatusIOPage(Page("<title>T</title>", html));
    ASSERT_TRUE(page) << name << ": " << page.Error().Text();
    EXPECT_EQ(parts(*page), want) << name;
  }
}

TEST(StatusIOPageParts, OverallText) {
  // The overall text is the untrimmed text of the first element whose id is exactly
  // statusbar_text; with no such element it is empty.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"plain", "<span id=\"statusbar_text\">All Systems Operational</span>",
       "All Systems Operational"},
      {"untrimmed", "<span id=\"statusbar_text\">\n Active Issue </span>", "\n Active Issue "},
      {"first of two", "<p id=\"statusbar_text\">Active Issue</p><p id=\"statusbar_text\">x</p>",
       "Active Issue"},
      {"id compares exactly", "<p id=\"Statusbar_text\">Active Issue</p>", ""},
      {"none", "<p>All Systems Operational</p>", ""},
  };
  for (const auto& [name, html, want] : cases) {
    auto page = ReadStatusIOPage(Page("", html));
    ASSERT_TRUE(page) << name << ": " << page.Error().Text();
    EXPECT_EQ(page->overall, want) << name;
  }
}

// ---------------------------------------------------------------------------
// Bounds

TEST(StatusIOBounds, DeepDocumentsAreRefusedBeforeParsing) {
  // Besides the divs, html and body add two levels: kMaxDepth - 1 divs reach one level past the
  // bound, and an unclosed SVG of 100,000 groups or deeply nested components is refused the same
  // way.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"100,000 nested divs", Page("<title>Deep</title>", Repeat("<div>", 100000))},
      {"20,000 nested b", Page("<title>Deep</title>", Repeat("<b>", 20000))},
      {"4,000 nested divs", Page("<title>Deep</title>", Repeat("<div>", 4000))},
      {"one past the bound", Page("", Repeat("<div>", html::kMaxDepth - 1))},
      {"nested SVG", Page("", "<svg>" + Repeat("<g>", 100000))},
      {"components nested deep",
       Page("", Repeat("<div class=\"component\">", 100000) + "<span class=component_name>x")},
  };
  for (const auto& [name, html] : cases) {
    auto page = ReadStatusIOPage(html);
    ASSERT_FALSE(page) << name;
    // The refusal message names the bound as 512.
    EXPECT_THAT(page.Error().Text(), HasSubstr("deeper than 512")) << name;
  }
  // Right at the bound the page is read.
  auto at_bound = ReadStatusIOPage(Page(
      "<title>Edge</title>", Repeat("<div>", html::kMaxDepth - 4) + Component("A", "Operational")));
  ASSERT_TRUE(at_bound) << at_bound.Error().Text();
  EXPECT_EQ(at_bound->service, "Edge");
  EXPECT_THAT(at_bound->components, SizeIs(1));
}

TEST(StatusIOBounds, CostlyFlatMarkupIsRefused) {
  // Every tag near the depth bound: the parser's scope checks would take a
  // time proportional to tags times depth.
  const std::string html = Page("", Repeat("<div>", 500) + Repeat("<span></span>", 300000));
  auto page = ReadStatusIOPage(html);
  ASSERT_FALSE(page);
  EXPECT_THAT(page.Error().Text(), HasSubstr("too costly"));
}

TEST(StatusIOBounds, TooManyComponentsAreRefused) {
  // One component past kMaxPageComponents refuses the whole page, and the message names 10000;
  // 2000 components still read.
  auto many =
      ReadStatusIOPage(Page("", Repeat(Component("A", "Operational"), kMaxPageComponents + 1)));
  ASSERT_FALSE(many);
  EXPECT_THAT(many.Error().Text(), HasSubstr("more than 10000 components"));
  auto enough = ReadStatusIOPage(Page("", Repeat(Component("A", "Operational"), 2000)));
  ASSERT_TRUE(enough) << enough.Error().Text();
  EXPECT_THAT(enough->components, SizeIs(2000));
}

TEST(StatusIOBounds, HugeTextsAreCut) {
  // A title of 9 MiB and name, state and overall texts of 100,000 bytes each. The service and the
  // name keep their first kMaxPageLabelBytes bytes. The state is kept to at most 64 bytes, and
  // neither the cut state nor the overall text maps to a known status.
  const std::string title(9 * 1024 * 1024, 'T');
  auto page =
      ReadStatusIOPage(Page("<title>" + title + "</title>",
                            Component(std::string(100000, 'N'), std::string(100000, 'S')) +
                                "<p id=statusbar_text>" + std::string(100000, 'O') + "</p>"));
  ASSERT_TRUE(page) << page.Error().Text();
  EXPECT_EQ(page->service, std::string(kMaxPageLabelBytes, 'T'));
  ASSERT_THAT(page->components, SizeIs(1));
  EXPECT_EQ(page->components[0].name, std::string(kMaxPageLabelBytes, 'N'));
  EXPECT_EQ(StatusIOComponentStatus(page->components[0].state), 0);
  EXPECT_LE(page->components[0].state.size(), 64u);
  EXPECT_EQ(StatusIOOverallStatus(page->overall), 0);
}

// ---------------------------------------------------------------------------
// Reads over HTTP

class StatusIORead : public ::testing::Test {
 protected:
  // Every read goes through the harness with a default limit of 2 s; read, when given, receives
  // the outcome of the read itself, separate from g.status.
  prom::Gathered Read(const std::string& target, utils::Status* read = nullptr,
                      std::chrono::milliseconds timeout = 2000ms) {
    return harness_->Read(target, read, timeout);
  }

  // The harness runs ReadStatusIO; every test gets its own loopback server and log capture.
  std::unique_ptr<ReaderHarness> harness_ = std::make_unique<ReaderHarness>(ReadStatusIO);
  PageServer server_;
  LogCapture log_;
};

TEST_F(StatusIORead, RealisticPage) {
  server_.Serve("/", 200, "text/html; charset=utf-8", ReadFixture("statusio/page.html"));
  const std::string target = server_.URL("/status?x=1");
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_TRUE(read.Ok()) << read.Error().Text();
  EXPECT_TRUE(g.status.Ok());
  // The target's path is /status, yet the server sees the query on "/" and no hit on /status.
  EXPECT_EQ(server_.LastQuery("/"), "x=1");
  EXPECT_EQ(server_.Hits("/status"), 0);
  // The fixture's seven components map to states 0 through 6, and the page title gives the service
  // "Acme".
  EXPECT_EQ(Series(g, "statuspage_component"),
            (SeriesMap{{ComponentKey("API", "Acme", target), 1},
                       {ComponentKey("Dashboard", "Acme", target), 3},
                       {ComponentKey("Billing & Invoices", "Acme", target), 4},
                       {ComponentKey("eu-west", "Acme", target), 5},
                       {ComponentKey("us-east", "Acme", target), 2},
                       {ComponentKey("Vault", "Acme", target), 6},
                       {ComponentKey("Legacy", "Acme", target), 0}}));
  EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("Acme", target), 4}}));
  // Exactly one line logs the fetch starting, and exactly one logs it finished, with a duration
  // that ends in a time unit.
  EXPECT_THAT(log_.With("msg=\"Fetching Status.io pageurl" + target + "\""), SizeIs(1));
  auto fetched = log_.With("Fetched Status.io pageurl" + target + "duration");
  ASSERT_THAT(fetched, SizeIs(1));
  EXPECT_THAT(fetched[0], ::testing::MatchesRegex(
                              ".*level=info msg=\".*duration[0-9.]+(ns|\\\\u00b5s|µs|ms|s)\".*"));
  // Sent with its body left unread: the request metrics do not see it.
  EXPECT_EQ(Series(harness_->RequestsGathered(), "vantel_requests_total"), SeriesMap{});
  // A successful read leaves the parse failure count at 0.
  EXPECT_EQ(harness_->ParseFailures(), 0);
}

TEST_F(StatusIORead, WholeExposition) {
  server_.Serve("/", 200, "text/html",
                Page("<title>Acme Status</title>",
                     "<div id=statusbar_text>All Systems Operational</div>" +
                         Component("API", "Operational") + Component("Web", "Service Disruption")));
  const std::string target = server_.URL("/");
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_TRUE(read.Ok()) << read.Error().Text();
  EXPECT_TRUE(g.status.Ok());
  // Both families share this help text. Its labels for 4 and 5 read "Partial Outage" and "Major
  // Outage", though the page's texts for those states are different.
  const std::string help =
      ". 0 - Unknown, 1 - Operational, 2 - Planned Maintenance, 3 - Degraded Performance, 4 - "
      "Partial Outage, 5 - Major Outage, 6 - Security Issue";
  // The whole encoding is compared: component before overall, and labels in the order component,
  // service, status_page_url.
  EXPECT_EQ(prom::Encode(prom::Format::kText, g.families),
            "# HELP statuspage_component Status of a service component" + help +
                "\n"
                "# TYPE statuspage_component gauge\n"
                "statuspage_component{component=\"API\",service=\"Acme\",status_page_url=\"" +
                target +
                "\"} 1\n"
                "statuspage_component{component=\"Web\",service=\"Acme\",status_page_url=\"" +
                target +
                "\"} 5\n"
                "# HELP statuspage_overall Overall status of a service" +
                help +
                "\n"
                "# TYPE statuspage_overall gauge\n"
                "statuspage_overall{service=\"Acme\",status_page_url=\"" +
                target + "\"} 1\n");
}

TEST_F(StatusIORead, ErrorPageWithTheUsualMarkupIsRead) {
  // Error status codes do not stop the read: the body is still parsed, and each status gets its
  // own target through the query.
  for (int status : {404, 500, 503}) {
    server_.Serve("/", status, "text/html",
                  Page("<title>Acme Status</title>",
                       "<p id=statusbar_text>Planned Maintenance In Progress</p>" +
                           Component("API", "Planned Maintenance")));
    const std::string target = server_.URL("/?s=" + std::to_string(status));
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_TRUE(read.Ok()) << status << ": " << read.Error().Text();
    EXPECT_EQ(Series(g, "statuspage_component")[ComponentKey("API", "Acme", target)], 2) << status;
    EXPECT_EQ(Series(g, "statuspage_overall")[OverallKey("Acme", target)], 2) << status;
  }
}

TEST_F(StatusIORead, PageWithoutPartsIsNoFailure) {
  // Plain text with none of the parts still gives an overall series, with an empty service and the
  // value 0, but no component series.
  server_.Serve("/", 200, "text/plain", "nothing here");
  const std::string target = server_.URL("/");
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_TRUE(read.Ok()) << read.Error().Text();
  EXPECT_EQ(Series(g, "statuspage_component"), SeriesMap{});
  EXPECT_EQ(Series(g, "statuspage_overall"), (SeriesMap{{OverallKey("", target), 0}}));
}

TEST_F(StatusIORead, InvalidUtf8BecomesReplacementCharactersInLabels) {
  server_.Serve("/", 200, "text/html",
                Page("<title>Ac\xFFme Status</title>", Component("A\xC3\x28PI", "Operational")));
  const std::string target = server_.URL("/");
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_TRUE(read.Ok()) << read.Error().Text();
  EXPECT_TRUE(g.status.Ok());
  auto series = Series(g, "statuspage_component");
  ASSERT_THAT(series, SizeIs(1));
  EXPECT_THAT(series.begin()->first, HasSubstr("component=A\xEF\xBF\xBD(PI,"));
  EXPECT_THAT(series.begin()->first, HasSubstr("service=Ac\xEF\xBF\xBDme,"));
}

// Each case pairs a server handler with the read's time limit and a regular expression for the
// expected error text.
struct FailureCase {
  std::string name;
  PageServer::Handler handler;
  std::chrono::milliseconds timeout;
  std::string error;
};

TEST_F(StatusIORead, BodyThatFailsWhileReadIsAParseFailure) {
  const std::string head = Page("<title>Acme Status</title>", Component("API", "Operational"));
  const std::vector<FailureCase> cases = {
      {"cut short before its length",
       [head](const httplib::Request&, httplib::Response& res) {
         // Declares 1000 bytes more than it sends: the first call writes the page, and returning
         // false afterwards ends the transfer short.
         res.set_content_provider(head.size() + 1000, "text/html",
                                  [head](size_t offset, size_t, httplib::DataSink& sink) {
                                    if (offset == 0) sink.write(head.data(), head.size());
                                    return offset == 0;  // then the connection closes
                                  });
       },
       2000ms, "transfer closed"},
      {"still arriving at the time limit",
       [head](const httplib::Request&, httplib::Response& res) {
         // After the page, each later call sleeps 20 ms and writes one byte, so offset grows by
         // one per call. About 100 such calls, roughly 2 s, run well past the case's 300 ms limit.
         res.set_chunked_content_provider("text/html",
                                          [head](size_t offset, httplib::DataSink& sink) {
                                            if (offset == 0) {
                                              sink.write(head.data(), head.size());
                                              return true;
                                            }
                                            std::this_thread::sleep_for(20ms);
                                            sink.write(" ", 1);
                                            return offset < head.size() + 100;  // about two seconds
                                          });
       },
       // libcurl's own timer or ours, whichever notices the limit first.
       300ms, "(timed out|exceeded its time limit)"},
      {"larger than the body bound",
       [](const httplib::Request&, httplib::Response& res) {
         // The body is the 18-byte title plus kMaxStatusIOBodyBytes bytes, so it exceeds the
         // bound.
         res.set_content("<title>Big</title>" + std::string(kMaxStatusIOBodyBytes, 'x'),
                         "text/html");
       },
       2000ms, "exceeds"},
      {"nested too deep",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content(Page("<title>Deep</title>", Repeat("<div>", 100000)), "text/html");
       },
       2000ms, "deeper than 512"},
  };
  // The harness is shared by all cases, so its failure count grows by one with each case and is
  // compared with this running total.
  double failures = 0;
  for (const auto& c : cases) {
    // A fresh capture for each case keeps the log checks to this case's lines.
    LogCapture log;
    server_.Route("/", c.handler);
    // The case's index in the query gives every case a target of its own.
    const std::string target = server_.URL("/?case=" + std::to_string(&c - &cases[0]));
    utils::Status read;
    auto g = Read(target, &read, c.timeout);
    ASSERT_FALSE(read.Ok()) << c.name;
    EXPECT_THAT(read.Error().Text(), ContainsRegex(c.error)) << c.name;
    EXPECT_TRUE(g.families.empty()) << c.name;
    EXPECT_EQ(harness_->ParseFailures(), ++failures) << c.name;
    // A body failure logs exactly one parse error with its error field, no "Fetched" line and no
    // close error.
    auto errors = log.With("level=error msg=\"Error parsing response body\"");
    ASSERT_THAT(errors, SizeIs(1)) << c.name;
    EXPECT_THAT(errors[0], HasSubstr("error=")) << c.name;
    EXPECT_THAT(log.With("Fetched"), IsEmpty()) << c.name;
    EXPECT_THAT(log.With("Error closing"), IsEmpty()) << c.name;
  }
  // No series of any of these targets was set.
  EXPECT_EQ(Series(harness_->Gauges(), "statuspage_component"), SeriesMap{});
  EXPECT_EQ(Series(harness_->Gauges(), "statuspage_overall"), SeriesMap{});
}

TEST_F(StatusIORead, HostilePagesStayBounded) {
  const std::string target = server_.URL("/");
  {
    // A title of nearly 10 MB without a space: the label keeps its head.
    server_.Serve("/", 200, "text/html",
                  Page("<title>" + std::string(9 * 1024 * 1024, 'T') + "</title>",
                       Component("API", "Operational")));
    utils::Status read;
    auto g = Read(target, &read);
    ASSERT_TRUE(read.Ok()) << read.Error().Text();
    // The 9 MiB title has no space to cut at, so the service keeps its first kMaxPageLabelBytes
    // bytes and the read succeeds.
    EXPECT_EQ(Series(g, "statuspage_component"),
              (SeriesMap{{ComponentKey("API", std::string(kMaxPageLabelBytes, 'T'), target), 1}}));
  }
  {
    // More components than the bound: refused as a whole.
    server_.Serve("/", 200, "text/html",
                  Page("<title>Many</title>",
                       Repeat(Component("API", "Operational"), kMaxPageComponents + 1)));
    utils::Status read;
    auto g = Read(target + "?many", &read);
    ASSERT_FALSE(read.Ok());
    EXPECT_THAT(read.Error().Text(), HasSubstr("more than 10000 components"));
    EXPECT_TRUE(g.families.empty());
  }
  {
    // 20,000 nested formatting elements, refused before the parser sees them.
    server_.Serve("/", 200, "text/html", Page("<title>B</title>", Repeat("<b>", 20000)));
    utils::Status read;
    Read(target + "?b", &read);
    ASSERT_FALSE(read.Ok());
    EXPECT_THAT(read.Error().Text(), HasSubstr("deeper than 512"));
  }
  // Only the two refused pages count as parse failures; the long title read succeeded.
  EXPECT_EQ(harness_->ParseFailures(), 2);
}

TEST_F(StatusIORead, NoResponse) {
  std::string target;
  {
    // The server is destroyed at the end of this scope, so the target points at a port nothing
    // answers on.
    PageServer gone;
    target = gone.URL("/");
  }
  utils::Status read;
  auto g = Read(target, &read);
  ASSERT_FALSE(read.Ok());
  EXPECT_TRUE(g.families.empty());
  EXPECT_THAT(log_.With("level=error msg=\"Error fetching status page\""), SizeIs(1));
  // A failed fetch is logged as a fetch error and does not count as a parse failure.
  EXPECT_EQ(harness_->ParseFailures(), 0);
}

TEST_F(StatusIORead, TargetThatDoesNotParse) {
  utils::Status read;
  // The space in the host makes the URL fail to parse before any request is made.
  auto g = Read("http://exa mple.test/", &read);
  ASSERT_FALSE(read.Ok());
  // rfind from position 0 checks only that the error text starts with this prefix.
  EXPECT_EQ(read.Error().Text().rfind("failed to parse URL: parse ", 0), 0u) << read.Error().Text();
  EXPECT_TRUE(g.families.empty());
  auto lines = log_.Lines();
  // Only the line announcing the fetch is logged: no fetch error follows a URL that does not
  // parse.
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_THAT(lines[0], HasSubstr("Fetching Status.io page"));
}

TEST_F(StatusIORead, TheConnectionServesLaterRequestsAfterEveryWayOut) {
  // The body is closed on every way out, so the client is left usable.
  server_.Serve("/", 200, "text/html", Page("", Repeat("<div>", 1000)));
  // One client is reused across all four reads, so a connection left in a bad state by a failed
  // read would show up in the last read.
  auto client = MakeClient(harness_->Requests());
  for (int i = 0; i < 3; ++i) {
    prom::Sink sink;
    // 1000 nested divs exceed the depth bound, so each of these reads fails.
    EXPECT_FALSE(harness_->ReadInto(server_.URL("/"), *client, sink).Ok());
  }
  server_.Serve("/", 200, "text/html", Page("<title>Ok</title>", Component("A", "Operational")));
  prom::Sink sink;
  EXPECT_TRUE(harness_->ReadInto(server_.URL("/"), *client, sink).Ok());
  EXPECT_EQ(Series(sink.Finish(), "statuspage_component"),
            (SeriesMap{{ComponentKey("A", "Ok", server_.URL("/")), 1}}));
}

TEST_F(StatusIORead, ConcurrentReadsShareTheFamilies) {
  server_.Serve("/", 200, "text/html", ReadFixture("statusio/page.html"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own client, and its own query gives it its own target.
      auto client = MakeClient(harness_->Requests());
      for (int i = 0; i < 5; ++i) {
        prom::Sink sink;
        if (!harness_->ReadInto(server_.URL("/?t=" + std::to_string(t)), *client, sink).Ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // 4 targets × the fixture's 7 components give 28 series in the families that all threads share.
  EXPECT_THAT(Series(harness_->Gauges(), "statuspage_component"), SizeIs(28));
}

}  // namespace
}  // namespace metrics::testing
