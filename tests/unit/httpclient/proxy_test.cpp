// Proxy choice from the environment, and requests through a loopback proxy.

#include "httpclient/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "test_util.h"

namespace httpclient::testing {
namespace {

// One row of the proxy table: an environment, a target split into scheme, host and port, and the
// expected result.
struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> env;
  const char* scheme;
  const char* host;
  int port;
  const char* want;  // proxy URL, "" for direct, "ERROR" for a failure
};

// Lets gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ProxyForTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, ChoosesTheProxy) {
  const ProxyCase& c = GetParam();
  // The lookup answers only from the case's map and returns nullopt for any absent name, so an
  // unset variable differs from one set to an empty string.
  const auto config = ProxyConfig::FromEnvironment(
      [&](const std::string& name) -> std::optional<std::string> {
        auto it = c.env.find(name);
        if (it == c.env.end()) return std::nullopt;
        return it->second;
      });
  // ProxyFor yields the proxy URL, an empty string for a direct connection, or an error.
  auto got = config.ProxyFor(c.scheme, c.host, c.port);
  // The word ERROR in want marks cases that must fail rather than name a proxy.
  if (std::string(c.want) == "ERROR") {
    EXPECT_FALSE(got) << *got;
    return;
  }
  ASSERT_TRUE(got) << got.Error().Text();
  EXPECT_EQ(*got, c.want);
}

// Both proxies set and no NO_PROXY, so each scheme's own proxy is the expected default.
const std::map<std::string, std::string> kBoth = {
    {"HTTP_PROXY", "http://plain.proxy:3128"},
    {"HTTPS_PROXY", "http://secure.proxy:3129"}};

// Copies kBoth and adds the given NO_PROXY value.
std::map<std::string, std::string> WithNoProxy(const std::string& no_proxy) {
  auto env = kBoth;
  env["NO_PROXY"] = no_proxy;
  return env;
}

// Expected proxy URLs come back with a trailing slash and with http added where no scheme was
// given; socks5 becomes socks5h; loopback names and addresses bypass the proxy even without
// NO_PROXY; NO_PROXY entries match whole labels, optional ports, CIDR ranges and bracketed IPv6; a
// set REQUEST_METHOD drops only the plain HTTP proxy. The last argument names each instance after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Environments, ProxyForTest,
    ::testing::Values(
        ProxyCase{"NothingSet", {}, "http", "example.com", 80, ""},
        ProxyCase{"HttpProxyForHttp", kBoth, "http", "example.com", 80, "http://plain.proxy:3128/"},
        ProxyCase{"HttpsProxyForHttps", kBoth, "https", "example.com", 443,
                  "http://secure.proxy:3129/"},
        ProxyCase{
            "OnlyHttpProxySet", {{"HTTP_PROXY", "http://p:1"}}, "https", "example.com", 443, ""},
        ProxyCase{
            "OnlyHttpsProxySet", {{"HTTPS_PROXY", "http://p:1"}}, "http", "example.com", 80, ""},
        ProxyCase{"LowerCaseHttp",
                  {{"http_proxy", "http://low:1"}},
                  "http",
                  "example.com",
                  80,
                  "http://low:1/"},
        ProxyCase{"LowerCaseHttps",
                  {{"https_proxy", "http://low:2"}},
                  "https",
                  "example.com",
                  443,
                  "http://low:2/"},
        ProxyCase{"UpperCaseWins",
                  {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}},
                  "http",
                  "example.com",
                  80,
                  "http://up:1/"},
        ProxyCase{"EmptyUpperCaseFallsBack",
                  {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}},
                  "http",
                  "example.com",
                  80,
                  "http://low:1/"},
        ProxyCase{"NoScheme",
                  {{"HTTP_PROXY", "bare.proxy:8080"}},
                  "http",
                  "example.com",
                  80,
                  "http://bare.proxy:8080/"},
        ProxyCase{"Socks5ResolvesRemotely",
                  {{"HTTP_PROXY", "socks5://s:1080"}},
                  "http",
                  "example.com",
                  80,
                  "socks5h://s:1080/"},
        ProxyCase{"UnsupportedProxyScheme",
                  {{"HTTP_PROXY", "ftp://p:21"}},
                  "http",
                  "example.com",
                  80,
                  "ERROR"},
        ProxyCase{
            "ProxyWithoutHost", {{"HTTP_PROXY", "http://"}}, "http", "example.com", 80, "ERROR"},
        ProxyCase{"Localhost", kBoth, "http", "localhost", 80, ""},
        ProxyCase{"LocalhostUpperCase", kBoth, "http", "LOCALHOST", 80, ""},
        ProxyCase{"Loopback4", kBoth, "http", "127.0.0.1", 8080, ""},
        ProxyCase{"Loopback4Range", kBoth, "https", "127.9.8.7", 443, ""},
        ProxyCase{"Loopback6", kBoth, "http", "::1", 80, ""},
        ProxyCase{"NoProxyStar", WithNoProxy("*"), "https", "example.com", 443, ""},
        ProxyCase{"NoProxyHost", WithNoProxy("example.com"), "http", "example.com", 80, ""},
        ProxyCase{"NoProxyHostCoversSubdomain", WithNoProxy("example.com"), "http",
                  "www.example.com", 80, ""},
        ProxyCase{"NoProxyHostNotASuffixOfAWord", WithNoProxy("example.com"), "http",
                  "notexample.com", 80, "http://plain.proxy:3128/"},
        ProxyCase{"NoProxyDotOnlySubdomains", WithNoProxy(".example.com"), "http", "example.com",
                  80, "http://plain.proxy:3128/"},
        ProxyCase{"NoProxyDotSubdomain", WithNoProxy(".example.com"), "http", "a.b.example.com", 80,
                  ""},
        ProxyCase{"NoProxyStarDot", WithNoProxy("*.example.com"), "http", "www.example.com", 80,
                  ""},
        ProxyCase{"NoProxyPortMatches", WithNoProxy("example.com:8080"), "http", "example.com",
                  8080, ""},
        ProxyCase{"NoProxyPortDiffers", WithNoProxy("example.com:8080"), "http", "example.com", 80,
                  "http://plain.proxy:3128/"},
        ProxyCase{"NoProxyLetterCase", WithNoProxy("Example.COM"), "http", "WWW.example.com", 80,
                  ""},
        ProxyCase{"NoProxyListWithSpaces", WithNoProxy(" a.org , example.com "), "https",
                  "example.com", 443, ""},
        ProxyCase{"NoProxyIP", WithNoProxy("192.0.2.5"), "http", "192.0.2.5", 80, ""},
        ProxyCase{"NoProxyOtherIP", WithNoProxy("192.0.2.5"), "http", "192.0.2.6", 80,
                  "http://plain.proxy:3128/"},
        ProxyCase{"NoProxyIPWithPort", WithNoProxy("192.0.2.5:81"), "http", "192.0.2.5", 80,
                  "http://plain.proxy:3128/"},
        ProxyCase{"NoProxyCIDR", WithNoProxy("10.0.0.0/8"), "http", "10.20.30.40", 80, ""},
        ProxyCase{"NoProxyCIDROutside", WithNoProxy("10.0.0.0/8"), "http", "11.0.0.1", 80,
                  "http://plain.proxy:3128/"},
        ProxyCase{"NoProxyCIDR6", WithNoProxy("fd00::/8"), "http", "fd12::1", 80, ""},
        ProxyCase{"NoProxyCIDR6Outside", WithNoProxy("fd00::/8"), "http", "fe80::1", 80,
                  "http://plain.proxy:3128/"},
        ProxyCase{"NoProxyBracketedIP6", WithNoProxy("[2001:db8::1]"), "http", "2001:db8::1", 80,
                  ""},
        ProxyCase{"NoProxyLowerCase",
                  {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}},
                  "http",
                  "example.com",
                  80,
                  ""},
        ProxyCase{"CGIIgnoresHttpProxy",
                  {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}},
                  "http",
                  "example.com",
                  80,
                  ""},
        ProxyCase{"CGIKeepsHttpsProxy",
                  {{"HTTPS_PROXY", "http://p:2"}, {"REQUEST_METHOD", "GET"}},
                  "https",
                  "example.com",
                  443,
                  "http://p:2/"}),
    [](const auto& info) { return std::string(info.param.name); });

// A forward proxy on loopback that answers every request itself and keeps
// each request head it received.
class FakeProxy {
 public:
  // The handler serves requests on one connection until ReadHead returns empty, recording each
  // head before answering; a CONNECT is refused with 403 and the connection ends, so no tunnel is
  // ever opened.
  FakeProxy()
      : server_([this](Connection& c) {
          for (;;) {
            const std::string head = c.ReadHead();
            if (head.empty()) return;
            {
              std::lock_guard lock(mu_);
              heads_.push_back(head);
            }
            if (head.starts_with("CONNECT ")) {
              c.Send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
              return;
            }
            // The body echoes the request's Cookie header, or reads via proxy when none was sent.
            const std::string body = Answer(head);
            c.Send("HTTP/1.1 200 OK\r\n" + SetCookies(head) +
                   "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
          }
        }) {}

  std::string URL() const { return server_.URL(""); }
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  static std::string FirstLine(const std::string& head) {
    return head.substr(0, head.find("\r\n"));
  }
  static std::string Answer(const std::string& head) {
    const auto at = head.find("\r\nCookie: ");
    if (at == std::string::npos) return "via proxy";
    // 10 is the length of the CRLF plus "Cookie: ", so the value starts right after the header
    // name.
    const auto from = at + 10;
    return "cookies: " + head.substr(from, head.find("\r\n", from) - from);
  }
  static std::string SetCookies(const std::string& head) {
    // The space after /set matches the end of the target in the request line, so only the /set
    // request gets cookies.
    if (FirstLine(head).find("/set ") == std::string::npos) return "";
    // co.uk is a public suffix: no site may set a cookie for all of it.
    return "Set-Cookie: wide=1; Domain=co.uk; Path=/\r\n"
           "Set-Cookie: site=2; Domain=example.co.uk; Path=/\r\n"
           "Set-Cookie: host=3; Path=/\r\n";
  }

  // mu_ and heads_ are declared before server_, so they exist before its threads can run the
  // handler, and server_ is destroyed first, joining those threads while heads_ is still alive.
  std::mutex mu_;
  std::vector<std::string> heads_;
  RawServer server_;
};

class ProxyEnvNameTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ProxyEnvNameTest, PlainRequestGoesThroughTheProxy) {
  FakeProxy proxy;
  Harness h;
  h.env[GetParam()] = proxy.URL();
  auto client = h.MakeClient();
  // The host is under the reserved .test name, so the answer can only have come from the proxy.
  auto r = client->Get("http://status.example.test/path?q=1");
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(r->effective_url, "http://status.example.test/path?q=1");
  const auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  // Through a plain proxy the request line carries the absolute URL, while Host still names the
  // target.
  EXPECT_TRUE(heads[0].starts_with(
      "GET http://status.example.test/path?q=1 HTTP/1.1\r\n"))
      << heads[0];
  EXPECT_NE(heads[0].find("\r\nHost: status.example.test\r\n"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Names, ProxyEnvNameTest,
                         ::testing::Values("HTTP_PROXY", "http_proxy"));

TEST(Proxy, HttpsRequestTunnelsThroughTheHttpsProxy) {
  FakeProxy proxy;
  Harness h;
  h.env["https_proxy"] = proxy.URL();
  Options o = h.Opts();
  // With no retries the proxy sees exactly one CONNECT.
  o.retry_count = 0;
  auto client = h.MakeClient(std::move(o));
  auto r = client->Get("https://secure.example.test/api/v2/components.json");
  ASSERT_FALSE(r);  // this proxy refuses every tunnel
  const auto heads = proxy.Heads();
  ASSERT_EQ(heads.size(), 1u);
  EXPECT_TRUE(
      heads[0].starts_with("CONNECT secure.example.test:443 HTTP/1.1\r\n"))
      << heads[0];
}

TEST(Proxy, ProcessEnvironmentIsReadByDefault) {
  FakeProxy proxy;
  Harness h;
  Options o = h.Opts();
  o.environment = ProcessEnvironment;
  ::setenv("HTTP_PROXY", proxy.URL().c_str(), 1);
  auto created = Client::Create(std::move(o));
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(created) << created.Error().Text();
  auto r = (*created)->Get("http://env.example.test/");
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->body, "via proxy");
  EXPECT_EQ(proxy.Heads().size(), 1u);
}

TEST(Proxy, LoopbackTargetsBypassTheProxy) {
  FakeProxy proxy;
  HttpServer http;
  http.Server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("direct", "text/plain");
  });
  http.Start();
  Harness h;
  h.env["HTTP_PROXY"] = proxy.URL();
  auto r = h.MakeClient()->Get(http.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->body, "direct");
  EXPECT_TRUE(proxy.Heads().empty());
}

TEST(Proxy, UnusableProxyAddressFailsWithoutRetry) {
  Harness h;
  // An unsupported proxy scheme fails the request with invalid proxy address, and no wait is
  // scheduled.
  h.env["HTTP_PROXY"] = "gopher://old.proxy:70";
  auto r = h.MakeClient()->Get("http://status.example.test/");
  ASSERT_FALSE(r);
  EXPECT_NE(r.Error().Text().find("invalid proxy address"), std::string::npos) << r.Error().Text();
  EXPECT_TRUE(h.Waits().empty());
}

TEST(Cookies, PublicSuffixRulesDecideWhichDomainsACookieReaches) {
  FakeProxy proxy;
  Harness h;
  h.env["HTTP_PROXY"] = proxy.URL();
  auto client = h.MakeClient();
  ASSERT_TRUE(client->Get("http://www.example.co.uk/set"));
  auto sibling = client->Get("http://shop.example.co.uk/echo");
  ASSERT_TRUE(sibling) << sibling.Error().Text();
  // Only the Domain=example.co.uk cookie reaches a sibling host: the host-only one stays with www,
  // and the co.uk one was never stored.
  EXPECT_EQ(sibling->body, "cookies: site=2");
  auto same = client->Get("http://www.example.co.uk/echo");
  ASSERT_TRUE(same) << same.Error().Text();
  EXPECT_NE(same->body.find("site=2"), std::string::npos) << same->body;
  EXPECT_NE(same->body.find("host=3"), std::string::npos) << same->body;
  EXPECT_EQ(same->body.find("wide=1"), std::string::npos) << same->body;
  auto elsewhere = client->Get("http://other.co.uk/echo");
  ASSERT_TRUE(elsewhere) << elsewhere.Error().Text();
  // A different site under co.uk gets no Cookie header at all.
  EXPECT_EQ(elsewhere->body, "via proxy");
}

}  // namespace
}  // namespace httpclient::testing
