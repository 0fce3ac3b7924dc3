/*
 * Tests the landing page at three levels: the small template engine `ExecuteTemplate`, the page
 * that `LandingPageHandler::Create` renders once and `Page()` returns, and the HTTP behaviour once
 * that handler and a `Favicon` sit behind a `Router` on a loopback server. The engine fills fields
 * of `LandingPageConfig` and, inside `{{range .Links}}`, fields of each `LandingPageLinks`. It
 * also handles comments and `{{-`/`-}}` whitespace trimming. Render failures come back as error
 * results whose text names the template and the line.
 */
#include "server/landing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/router.h"
#include "test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Three links whose order the range and page tests check; the third address holds `?`, `:`, `/`
// and `=`, which must come through rendering unchanged.
const std::vector<server::LandingPageLinks> kLinks = {
    {"/metrics", "Metrics"},
    {"/healthz", "Health Check"},
    {"/probe?target=https://www.githubstatus.com", "Probe"},
};

server::LandingPageConfig SampleData() {
  // Field order is CSS, Name, Links, Version, as the "fields" case shows: `{{.Name}} {{.Version}}
  // <{{.CSS}}>` renders as `vantel 1.0.0 <body{}>`.
  return {"body{}", "vantel", kLinks, "1.0.0"};
}

TEST(ExecuteTemplate, Renders) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"plain text", "hello", "hello"},
      {"fields", "{{.Name}} {{.Version}} <{{.CSS}}>", "vantel 1.0.0 <body{}>"},
      {"spaces inside the action", "{{ .Name }}", "vantel"},
      {"range", "{{range .Links}}[{{.Text}}={{.Address}}]{{end}}",
       "[Metrics=/metrics][Health Check=/healthz]"
       "[Probe=/probe?target=https://www.githubstatus.com]"},
      {"comment", "a{{/* {{.Nothing}} }} */}}b", "ab"},
      {"trim before", "a  \n\t{{- .Name}}", "avantel"},
      {"trim after", "{{.Name -}}\n  b", "vantelb"},
      {"trim both around a range",
       "<ul>\n  {{- range .Links}}\n  <li>{{.Text}}</li>\n  {{- end}}\n</ul>",
       "<ul>\n  <li>Metrics</li>\n  <li>Health Check</li>\n  <li>Probe</li>\n</ul>"},
      {"trimmed comment", "a {{- /* note */ -}} b", "ab"},
      {"a dash without a space is not a trim marker", "a {{.Name}}-}}", "a vantel-}}"},
      {"stray closing braces are text", "}} {{.Name}}", "}} vantel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The template name does not reach successful output; it appears only in error text, as the
    // failure cases below show.
    auto got = server::detail::ExecuteTemplate("t", c.text, SampleData());
    // Asserting first keeps the dereference below from running on an error result.
    ASSERT_TRUE(got.Ok()) << got.Error().Text();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ExecuteTemplate, InsertsValuesUnescaped) {
  // Every value carries HTML metacharacters or quotes, so any escaping would show up as a
  // difference in the expected string.
  server::LandingPageConfig data{"a > b", "<b>R&D</b>", {{"/x?a=1&b=\"2\"", "<i>x</i>"}}, "'1'"};
  auto got = server::detail::ExecuteTemplate(
      "t", "{{.CSS}}|{{.Name}}|{{range .Links}}{{.Address}}|{{.Text}}{{end}}|{{.Version}}", data);
  ASSERT_TRUE(got.Ok()) << got.Error().Text();
  EXPECT_EQ(*got, "a > b|<b>R&D</b>|/x?a=1&b=\"2\"|<i>x</i>|'1'");
}

TEST(ExecuteTemplate, BrokenTemplatesAreErrors) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"unclosed action", "line one\n<p>{{.Name</p>", "template: landingPage:2: unclosed action"},
      {"unclosed comment", "{{/* no end", "template: landingPage:1: unclosed comment"},
      {"comment not followed by the delimiter", "{{/* c */ x}}",
       "template: landingPage:1: comment ends before the closing delimiter"},
      {"end without range", "a\nb\n{{end}}", "template: landingPage:3: unexpected {{end}}"},
      {"range without end", "{{range .Links}}\n{{.Text}}",
       "template: landingPage:1: {{range}} without {{end}}"},
      {"range without a field", "{{range}}{{end}}",
       "template: landingPage:1: range needs a field to iterate over, got \"\""},
      {"range over a bad reference", "{{range Links}}{{end}}",
       "template: landingPage:1: range needs a field to iterate over, got \"Links\""},
      {"empty action", "{{ }}", "template: landingPage:1: empty action"},
      {"unknown action", "\n{{if .Name}}", "template: landingPage:2: unknown action \"{{if .Name}}\""},
      {"nested field", "{{.Name.Length}}",
       "template: landingPage:1: unknown action \"{{.Name.Length}}\""},
      {"unknown field", "\n\n{{.Title}}",
       "template: landingPage:3: executing at <.Title>: can't evaluate field Title in "
       "LandingPageConfig"},
      {"page field inside a range", "{{range .Links}}\n{{.Name}}{{end}}",
       "template: landingPage:2: executing at <.Name>: can't evaluate field Name in "
       "LandingPageLinks"},
      {"printing a list", "{{.Links}}",
       "template: landingPage:1: executing at <.Links>: can't print .Links, a list"},
      {"range over a text", "{{range .Name}}{{end}}",
       "template: landingPage:1: executing at <.Name>: range can't iterate over .Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every expected message begins with this name, `template: landingPage:`.
    auto got = server::detail::ExecuteTemplate("landingPage", c.text, SampleData());
    // Checked before `Error()` is read, since that is only meaningful on a failed result.
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Error().Text(), c.want);
  }
}

TEST(LandingPageHandler, RendersThePage) {
  // An empty stylesheet argument selects the built-in CSS, checked at the style element below.
  auto handler = server::LandingPageHandler::Create("", "vantel", kLinks, "1.0.0");
  ASSERT_TRUE(handler.Ok()) << handler.Error().Text();
  const std::string& page = handler->Page();

  // The rendered page starts with a newline ahead of the doctype, so an exact prefix is checked.
  EXPECT_THAT(page, StartsWith("\n<!DOCTYPE html>\n"));
  EXPECT_THAT(page, HasSubstr("<meta charset=\"UTF-8\">"));
  EXPECT_THAT(page, HasSubstr(
                        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">"));
  EXPECT_THAT(page, HasSubstr("<link rel=\"icon\" type=\"image/x-icon\" href=\"/favicon.ico\">"));
  EXPECT_THAT(page, HasSubstr("<title>vantel</title>"));
  EXPECT_THAT(page, HasSubstr("<h1>vantel</h1>"));
  EXPECT_THAT(page, HasSubstr("<p class=\"version\">Version: 1.0.0</p>"));
  // An empty stylesheet means the built-in one.
  EXPECT_THAT(page, HasSubstr("<style>" + std::string(server::DefaultLandingPageCSS()) +
                              "</style>"));
  // No delimiter may survive rendering; a leftover `{{` would mean an action went unprocessed.
  EXPECT_THAT(page, Not(HasSubstr("{{")));

  // The three links, in order, each in its own list item.
  size_t metrics = page.find("<li><a href=\"/metrics\">Metrics</a></li>");
  size_t health = page.find("<li><a href=\"/healthz\">Health Check</a></li>");
  size_t probe =
      page.find("<li><a href=\"/probe?target=https://www.githubstatus.com\">Probe</a></li>");
  ASSERT_NE(metrics, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  ASSERT_NE(probe, std::string::npos);
  EXPECT_LT(metrics, health);
  EXPECT_LT(health, probe);
  EXPECT_LT(page.find("<ul>"), metrics);
  EXPECT_GT(page.find("</ul>"), probe);
}

TEST(LandingPageHandler, UsesTheGivenValues) {
  struct Case {
    const char* name;
    std::string css;
    std::string title;
    std::vector<server::LandingPageLinks> links;
    std::string version;
    std::vector<std::string> want;
    std::vector<std::string> absent;
  };
  // Each case lists substrings that must appear and ones that must not. With no links, the trimmed
  // range leaves only `<ul>\n\t</ul>`. The absent default CSS shows that an own stylesheet
  // replaces the built-in one rather than being appended to it.
  const Case cases[] = {
      {"own stylesheet replaces the built-in one",
       "h1{color:red}",
       "vantel",
       kLinks,
       "1.0.0",
       {"<style>h1{color:red}</style>"},
       {std::string(server::DefaultLandingPageCSS())}},
      {"another metrics path",
       "",
       "vantel",
       {{"/stats", "Metrics"}, {"/healthz", "Health Check"}},
       "2.3.4",
       {"<a href=\"/stats\">Metrics</a>", "Version: 2.3.4"},
       {"/metrics"}},
      {"no links gives an empty list", "", "x", {}, "1", {"<ul>\n\t</ul>"}, {"<li>"}},
      {"values are not escaped",
       "",
       "a<b>&c",
       {},
       "1",
       {"<title>a<b>&c</title>", "<h1>a<b>&c</h1>"},
       {"&lt;", "&amp;"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handler = server::LandingPageHandler::Create(c.css, c.title, c.links, c.version);
    ASSERT_TRUE(handler.Ok()) << handler.Error().Text();
    for (const auto& w : c.want) EXPECT_THAT(handler->Page(), HasSubstr(w));
    for (const auto& a : c.absent) EXPECT_THAT(handler->Page(), Not(HasSubstr(a)));
  }
}

TEST(DefaultLandingPageCSS, TwoSheetsTheSecondAnimated) {
  // The stylesheet is copied into a string so that `find` and `substr` can be used on it.
  std::string css(server::DefaultLandingPageCSS());
  // Both sheets style the page with the same gradient; only the second
  // swaps its colours over 8 s.
  size_t first = css.find("background: linear-gradient(45deg, #6e7dff, #00b5e2);");
  ASSERT_NE(first, std::string::npos);
  size_t second = css.find("background: linear-gradient(45deg, #6e7dff, #00b5e2);", first + 1);
  ASSERT_NE(second, std::string::npos);
  size_t keyframes = css.find("@keyframes");
  ASSERT_NE(keyframes, std::string::npos);
  EXPECT_GT(keyframes, first);
  // Nothing before the first `@keyframes` mentions animation, so the first sheet stays static.
  EXPECT_THAT(css.substr(0, keyframes), Not(HasSubstr("animation")));
  EXPECT_THAT(css, HasSubstr("linear-gradient(45deg, #00b5e2, #6e7dff)"));
  EXPECT_THAT(css, HasSubstr("animation: gradientSwap 8s ease-in-out infinite;"));
  EXPECT_THAT(css, HasSubstr("animation: bob 3s ease-in-out infinite;"));
  EXPECT_THAT(css, HasSubstr("animation: bob 5s ease-in-out infinite;"));
  EXPECT_THAT(css, HasSubstr("animation: pulse 3s ease-in-out infinite;"));
  EXPECT_THAT(css, HasSubstr("animation: pulse 4s ease-in-out infinite;"));
  EXPECT_THAT(css, HasSubstr("@media (max-width: 768px)"));
  // The CSS is inserted raw inside `<style>`, so a `</style` in it would end the element early.
  EXPECT_THAT(css, Not(HasSubstr("</style")));
}

// Serves the rendered page at `/` and the icon at `/favicon.ico` through a router on a loopback
// server. `server_` is declared last, so it is destroyed first, before the router and handlers it
// calls into.
class LandingPageHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handler = server::LandingPageHandler::Create("", "vantel", kLinks, "1.0.0");
    ASSERT_TRUE(handler.Ok()) << handler.Error().Text();
    // The handler is moved out of the result into a shared pointer, which the route lambda copies
    // so the handler lives as long as the route does.
    page_ = std::make_shared<server::LandingPageHandler>(std::move(*handler));
    icon_ = std::make_shared<server::Favicon>();
    router_.Handle("/", [page = page_](const server::HttpRequest& req, server::HttpResponse& res) {
      page->Serve(req, res);
    });
    router_.Handle("/favicon.ico", [icon = icon_](const server::HttpRequest& req,
                                                  server::HttpResponse& res) {
      icon->Serve(req, res);
    });
    // The server is created after both routes are registered and forwards each request to the
    // router.
    server_ = std::make_unique<server::testing::LoopbackServer>(
        [this](const server::HttpRequest& req, server::HttpResponse& res) {
          router_.Dispatch(req, res);
        });
    ASSERT_TRUE(server_->ok());
  }

  // A fresh client for each call, pointing at whatever port the loopback server bound.
  httplib::Client client() { return httplib::Client("127.0.0.1", server_->port()); }

  std::shared_ptr<server::LandingPageHandler> page_;
  std::shared_ptr<server::Favicon> icon_;
  server::Router router_;
  std::unique_ptr<server::testing::LoopbackServer> server_;
};

TEST_F(LandingPageHTTP, ServesThePageAtTheRoot) {
  // The method does not matter: GET, POST and PUT all get the same page.
  for (const char* method : {"GET", "POST", "PUT"}) {
    SCOPED_TRACE(method);
    auto cli = client();
    httplib::Request req;
    req.method = method;
    req.path = "/";
    auto res = cli.send(req);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    // Exactly one `Content-Type` header, not the page's value alongside a default one.
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=UTF-8");
    EXPECT_EQ(res->body, page_->Page());
  }
}

TEST_F(LandingPageHTTP, QueryPlaysNoPart) {
  auto cli = client();
  // The query string takes no part in route matching or in rendering.
  auto res = cli.Get("/?x=1");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, page_->Page());
}

TEST_F(LandingPageHTTP, HeadSendsHeadersWithoutBody) {
  auto cli = client();
  auto res = cli.Head("/");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=UTF-8");
  // HEAD still reports the full page length, while the body stays empty.
  EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(page_->Page().size()));
  EXPECT_EQ(res->body, "");
}

TEST_F(LandingPageHTTP, OtherPathsAreNotFound) {
  // Unknown paths fall through the router to the `/` route (as the middleware tests show with
  // `/anything`). The 404s here therefore come from the page handler turning away every path other
  // than `/`, including `/favicon.ico/` with its trailing slash.
  for (const char* path : {"/index.html", "/probe/", "/metrics", "/favicon.ico/", "/a/b"}) {
    SCOPED_TRACE(path);
    auto cli = client();
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 404);
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(res->body, "404 page not found\n");
  }
}

TEST_F(LandingPageHTTP, ServesTheIcon) {
  auto cli = client();
  auto res = cli.Get("/favicon.ico");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type"), "image/x-icon");
  // The icon body has a fixed size and must match the bytes that `Favicon` holds.
  EXPECT_EQ(res->body.size(), 4286u);
  EXPECT_EQ(res->body, icon_->Body());
}

}  // namespace
