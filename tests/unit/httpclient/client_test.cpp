// The client against well-behaved loopback servers: responses, request
// headers, gzip, redirects, cookies, timing, limits and concurrency.

#include <gtest/gtest.h>

#include <thread>

#include "test_util.h"

namespace httpclient::testing {
namespace {

// Remembers the headers of the last request a route saw.
struct Seen {
  // Guards every field below, because the server's handler threads write while the test thread
  // reads; tests that inspect ports lock it directly, as ports has no accessor.
  std::mutex mu;
  std::string method;
  // Holds only the headers of the most recent recorded request; each Record overwrites them.
  httplib::Headers headers;
  // Remote port of every recorded request, in arrival order; two equal entries mean both requests
  // came over one kept connection, which is what the reuse tests compare.
  std::vector<int> ports;
  // Counts each recorded request, so every hop of a redirect chain and every retried attempt adds
  // one.
  int hits = 0;

  // Called first thing by the routes that record; /set, /unset, /set-and-redirect, /echo-cookie
  // and the slow routes never call it, so they leave hits, ports and headers untouched.
  void Record(const httplib::Request& req) {
    std::lock_guard lock(mu);
    method = req.method;
    headers = req.headers;
    ports.push_back(req.remote_port);
    ++hits;
  }
  bool Has(const std::string& name) {
    std::lock_guard lock(mu);
    return headers.count(name) > 0;
  }
  // Gives the first matching value, or "" when the header is absent, so an empty header and a
  // missing one look alike here; Has tells them apart.
  std::string Header(const std::string& name) {
    std::lock_guard lock(mu);
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  int Hits() {
    std::lock_guard lock(mu);
    return hits;
  }
  std::string LastMethod() {
    std::lock_guard lock(mu);
    return method;
  }
};

// SetUp registers all routes and then starts the server, so each test gets a fresh server, a fresh
// Seen and a fresh harness.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = http_.Server();
    // The 11-byte body "hello world" is what the HEAD test expects to see as Content-Length 11.
    s.Get("/page", [this](const httplib::Request& req, httplib::Response& res) {
      seen_.Record(req);
      res.set_header("X-Custom", "yes");
      res.set_content("hello world", "text/plain");
    });
    // Answers with whatever status the path names, so /status/503 yields a 503 carrying "status
    // body".
    s.Get(R"(/status/(\d+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            seen_.Record(req);
            res.status = std::stoi(req.matches[1]);
            res.set_content("status body", "text/plain");
          });
    // Sends LongText gzip-compressed with Content-Encoding gzip, so the client has to decode it to
    // match LongText.
    s.Get("/gzip", [this](const httplib::Request& req, httplib::Response& res) {
      seen_.Record(req);
      res.set_header("Content-Encoding", "gzip");
      res.set_content(Gzip(LongText()), "application/octet-stream");
    });
    // /chain/N redirects to /chain/N-1 until it reaches 0; /chain/3 records four hits (3, 2, 1, 0)
    // and ends with three redirects.
    s.Get(R"(/chain/(\d+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            seen_.Record(req);
            const int left = std::stoi(req.matches[1]);
            if (left == 0) {
              res.set_content("end of chain", "text/plain");
              return;
            }
            res.set_redirect("/chain/" + std::to_string(left - 1), 302);
          });
    // Sends no body, only the status and a relative Location: from /redirect/301, "../page" drops
    // "301" and then "redirect/", giving /page?from=redirect.
    s.Get(R"(/redirect/(\d+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            seen_.Record(req);
            res.status = std::stoi(req.matches[1]);
            res.set_header("Location", "../page?from=redirect");
          });
    s.Get("/set", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=abc; Path=/");
      res.set_content("set", "text/plain");
    });
    s.Get("/unset", [](const httplib::Request&, httplib::Response& res) {
      // An empty value with Max-Age=0 tells the client under the cookie rules to delete session
      // from its jar.
      res.set_header("Set-Cookie", "session=; Path=/; Max-Age=0");
      res.set_content("unset", "text/plain");
    });
    // The cookie arrives on a 302, so the client has to store it before following the redirect for
    // /echo-cookie to echo hop=1.
    s.Get("/set-and-redirect",
          [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "hop=1; Path=/");
            res.set_redirect("/echo-cookie", 302);
          });
    // Echoes the Cookie header as the body; an empty body means no cookie was sent.
    s.Get("/echo-cookie",
          [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.get_header_value("Cookie"), "text/plain");
          });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      // The sleep comes before any header is written, which is why first_byte and total both have
      // to reach 300ms.
      std::this_thread::sleep_for(300ms);
      res.set_content("slow", "text/plain");
    });
    s.Get("/slow-redirect",
          [](const httplib::Request&, httplib::Response& res) {
            // The 800ms falls on the first hop only, so the time spent before the redirect is left
            // out of the final response's timing.
            std::this_thread::sleep_for(800ms);
            res.set_redirect("/page", 302);
          });
    s.Get(R"(/bytes/(\d+))",
          [this](const httplib::Request& req, httplib::Response& res) {
            seen_.Record(req);
            // Exactly N bytes of 'x': 65536 fills a 64 KiB limit exactly, and 65537 goes one byte
            // over.
            res.set_content(std::string(std::stoul(req.matches[1]), 'x'),
                            "application/octet-stream");
          });
    s.Get("/bomb", [this](const httplib::Request& req, httplib::Response& res) {
      seen_.Record(req);
      res.set_header("Content-Encoding", "gzip");
      // A small compressed payload that decodes to 32 MiB of zeros, well beyond the default
      // 10485760-byte body limit.
      res.set_content(Bomb(), "application/octet-stream");
    });
    http_.Start();
  }

  // 2000 numbered lines, repetitive enough to compress well; only equality with the decoded body
  // is checked.
  static std::string LongText() {
    std::string t;
    for (int i = 0; i < 2000; ++i)
      t += "status page line " + std::to_string(i) + "\n";
    return t;
  }
  static const std::string& Bomb() {
    // Function-local static: the 32 MiB is compressed once per process, on first call.
    static const std::string kBomb = Gzip(std::string(32 * 1024 * 1024, '\0'));
    return kBomb;
  }

  // Declared first so that it is destroyed last: the server's handler
  // threads write into it until the server has stopped.
  Seen seen_;
  HttpServer http_;
  // Declared last, so it is destroyed first, before the server stops.
  Harness h_;
};

TEST_F(ClientTest, GetReturnsStatusHeadersAndBody) {
  auto client = h_.MakeClient();
  h_.CountHooks(*client);
  auto r = client->Get(http_.URL("/page"));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello world");
  // Lowercase "x-custom" finds the header the server set as X-Custom, so response header lookup
  // ignores case.
  EXPECT_EQ(r->headers.Get("x-custom").value_or(""), "yes");
  EXPECT_EQ(r->headers.Get("Content-Type").value_or(""), "text/plain");
  EXPECT_EQ(r->protocol, "HTTP/1.1");
  EXPECT_EQ(r->effective_url, http_.URL("/page"));
  EXPECT_EQ(r->attempt, 1);
  EXPECT_EQ(r->redirects, 0);
  EXPECT_EQ(h_.HookCalls(), 1);
  EXPECT_TRUE(h_.reports.Lines().empty());
}

TEST_F(ClientTest, HeadReturnsHeadersWithoutBody) {
  auto client = h_.MakeClient();
  h_.CountHooks(*client);
  auto r = client->Head(http_.URL("/page"));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  // HEAD carries no body, yet Content-Length still reports the 11 bytes a GET would return.
  EXPECT_EQ(r->headers.Get("Content-Length").value_or(""), "11");
  EXPECT_EQ(seen_.LastMethod(), "HEAD");
  ASSERT_EQ(h_.HookSeen().size(), 1u);
  EXPECT_EQ(h_.HookSeen()[0].first, Method::kHead);
}

struct HeaderCase {
  Method method;
  // Whether a request with this method should carry Accept-Encoding: gzip.
  bool asks_gzip;
};

// Lets gtest name each case by its method in test output.
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << MethodName(c.method);
}

class RequestHeadersTest : public ClientTest,
                           public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(RequestHeadersTest, SendsUserAgentNoAcceptAndGzipOnlyForGet) {
  auto client = h_.MakeClient();
  auto r = client->Do(Request{GetParam().method, http_.URL("/page"), 0});
  ASSERT_TRUE(r) << r.Error().Text();
  // Besides a fixed User-Agent, no Accept header may be sent, whatever the method.
  EXPECT_EQ(seen_.Header("User-Agent"), "vantel");
  EXPECT_FALSE(seen_.Has("Accept"));
  if (GetParam().asks_gzip) {
    EXPECT_EQ(seen_.Header("Accept-Encoding"), "gzip");
  } else {
    EXPECT_FALSE(seen_.Has("Accept-Encoding"));
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, RequestHeadersTest,
                         ::testing::Values(HeaderCase{Method::kGet, true},
                                           HeaderCase{Method::kHead, false}));

// A bodiless HEAD response must leave the connection able to carry the next GET; each GET reports
// reuse, even in round 0, because the HEAD before it opened the connection.
TEST_F(ClientTest, OneConnectionAlternatesHeadAndGet) {
  auto client = h_.MakeClient();
  for (int round = 0; round < 2; ++round) {
    auto head = client->Head(http_.URL("/page"));
    ASSERT_TRUE(head) << head.Error().Text();
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(seen_.LastMethod(), "HEAD");
    EXPECT_FALSE(seen_.Has("Accept-Encoding"));
    auto get = client->Get(http_.URL("/page"));
    ASSERT_TRUE(get) << get.Error().Text();
    EXPECT_EQ(get->body, "hello world");
    EXPECT_EQ(seen_.LastMethod(), "GET");
    EXPECT_EQ(seen_.Header("Accept-Encoding"), "gzip");
    EXPECT_TRUE(get->timing.reused_connection);
  }
}

TEST_F(ClientTest, GzipBodyIsDecoded) {
  auto client = h_.MakeClient();
  auto r = client->Get(http_.URL("/gzip"));
  ASSERT_TRUE(r) << r.Error().Text();
  // The Content-Encoding header stays in the response even though the body is handed back decoded.
  EXPECT_EQ(r->headers.Get("Content-Encoding").value_or(""), "gzip");
  EXPECT_EQ(r->body, LongText());
}

TEST_F(ClientTest, GzipIsNotAskedOnHead) {
  auto client = h_.MakeClient();
  auto r = client->Head(http_.URL("/gzip"));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_FALSE(seen_.Has("Accept-Encoding"));
  EXPECT_TRUE(r->body.empty());
}

class StatusTest : public ClientTest,
                   public ::testing::WithParamInterface<int> {};

// Includes 429 and 5xx codes: one hit, one hook call, no waits and no reports show that a status
// alone never causes a retry.
TEST_P(StatusTest, AnyStatusIsAResponseAndIsNeverRetried) {
  auto client = h_.MakeClient();
  h_.CountHooks(*client);
  const int code = GetParam();
  auto r = client->Get(http_.URL("/status/" + std::to_string(code)));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->status, code);
  EXPECT_EQ(r->body, "status body");
  EXPECT_EQ(seen_.Hits(), 1);
  EXPECT_EQ(h_.HookCalls(), 1);
  EXPECT_TRUE(h_.Waits().empty());
  EXPECT_TRUE(h_.reports.Lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, StatusTest,
                         ::testing::Values(200, 404, 429, 500, 502, 503));

struct ChainCase {
  // Length of the chain requested; ok says whether it lies within the limit of 10.
  int redirects;
  bool ok;
};

void PrintTo(const ChainCase& c, std::ostream* os) {
  *os << c.redirects << " redirects";
}

class RedirectChainTest : public ClientTest,
                          public ::testing::WithParamInterface<ChainCase> {};

TEST_P(RedirectChainTest, FollowsAtMostTenRedirects) {
  auto client = h_.MakeClient();
  h_.CountHooks(*client);
  const ChainCase c = GetParam();
  auto r = client->Get(http_.URL("/chain/" + std::to_string(c.redirects)));
  if (c.ok) {
    ASSERT_TRUE(r) << r.Error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "end of chain");
    EXPECT_EQ(r->redirects, c.redirects);
    EXPECT_EQ(r->effective_url, http_.URL("/chain/0"));
    EXPECT_EQ(h_.HookCalls(), 1);  // only the final response of the chain
    EXPECT_EQ(seen_.Hits(), c.redirects + 1);
  } else {
    // Over the limit: the request plus ten followed redirects make the 11 hits, and the 11th
    // Location is not followed; /chain/25 stops at /chain/15.
    ASSERT_FALSE(r);
    EXPECT_NE(r.Error().Text().find("stopped after 10 redirects"), std::string::npos)
        << r.Error().Text();
    EXPECT_EQ(h_.HookCalls(), 0);
    EXPECT_EQ(seen_.Hits(), 11);  // a redirect loop is not attempted again
    EXPECT_EQ(h_.reports.WithLevel("WARN").size(), 1u);
    EXPECT_EQ(h_.reports.WithLevel("ERROR").size(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Chains, RedirectChainTest,
                         ::testing::Values(ChainCase{1, true},
                                           ChainCase{9, true},
                                           ChainCase{10, true},
                                           ChainCase{11, false},
                                           ChainCase{25, false}));

class RedirectStatusTest : public ClientTest,
                           public ::testing::WithParamInterface<int> {};

// The method survives every redirect status listed, 303 included: a HEAD is redirected as a HEAD.
TEST_P(RedirectStatusTest, FollowsRelativeLocationKeepingTheMethod) {
  auto client = h_.MakeClient();
  for (Method m : {Method::kGet, Method::kHead}) {
    auto r = client->Do(
        Request{m, http_.URL("/redirect/" + std::to_string(GetParam())), 0});
    ASSERT_TRUE(r) << r.Error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->effective_url, http_.URL("/page?from=redirect"));
    EXPECT_EQ(r->redirects, 1);
    EXPECT_EQ(seen_.LastMethod(), MethodName(m));
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, RedirectStatusTest,
                         ::testing::Values(301, 302, 303, 307, 308));

TEST_F(ClientTest, RedirectStatusWithoutLocationIsTheResponse) {
  // A 302 with no Location gives the client nowhere to go, so it returns the 302 itself with
  // redirects 0.
  http_.Server().Get("/nolocation",
                     [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
  auto client = h_.MakeClient();
  auto r = client->Get(http_.URL("/nolocation"));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->redirects, 0);
}

TEST_F(ClientTest, CookiesAreKeptWithinOneClientOnly) {
  auto first = h_.MakeClient();
  auto second = h_.MakeClient();
  ASSERT_TRUE(first->Get(http_.URL("/set")));
  auto same = first->Get(http_.URL("/echo-cookie"));
  ASSERT_TRUE(same) << same.Error().Text();
  EXPECT_EQ(same->body, "session=abc");
  auto other = second->Get(http_.URL("/echo-cookie"));
  ASSERT_TRUE(other) << other.Error().Text();
  EXPECT_EQ(other->body, "");
}

TEST_F(ClientTest, CookieSetByARedirectGoesWithTheNextRequest) {
  auto client = h_.MakeClient();
  auto r = client->Get(http_.URL("/set-and-redirect"));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->body, "hop=1");
}

// The threads run one after the other because of the join; what is checked is that the jar belongs
// to the client, not to a thread.
TEST_F(ClientTest, CookiesAreSharedBetweenThreadsOfOneClient) {
  auto client = h_.MakeClient();
  std::thread setter([&] { EXPECT_TRUE(client->Get(http_.URL("/set"))); });
  setter.join();
  std::string seen;
  std::thread reader([&] {
    auto r = client->Get(http_.URL("/echo-cookie"));
    if (r) seen = r->body;
  });
  reader.join();
  EXPECT_EQ(seen, "session=abc");
}

// Each field must be no smaller than the one before, so they are points measured from a common
// start rather than separate phase durations.
void ExpectOrdered(const Timing& t) {
  EXPECT_GE(t.name_lookup.count(), 0);
  EXPECT_LE(t.name_lookup, t.connect);
  EXPECT_LE(t.connect, t.tls_handshake);
  EXPECT_LE(t.tls_handshake, t.request_sent);
  EXPECT_LE(t.request_sent, t.first_byte);
  EXPECT_LE(t.first_byte, t.total);
}

TEST_F(ClientTest, TimingCoversTheWholeResponseInOrder) {
  auto client = h_.MakeClient();
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Get(http_.URL("/slow"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.Error().Text();
  ExpectOrdered(r->timing);
  EXPECT_GE(r->timing.total, 300ms);
  EXPECT_GE(r->timing.first_byte, 300ms);
  // total is measured inside the call, so it cannot exceed the time taken around it.
  EXPECT_LE(r->timing.total, elapsed);
  EXPECT_FALSE(r->timing.reused_connection);
}

TEST_F(ClientTest, SecondRequestReusesTheConnection) {
  auto client = h_.MakeClient();
  auto a = client->Get(http_.URL("/page"));
  auto b = client->Get(http_.URL("/page"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->timing.reused_connection);
  EXPECT_TRUE(b->timing.reused_connection);
  ExpectOrdered(b->timing);
  // Equal ports prove one TCP connection served both requests.
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.ports.size(), 2u);
  EXPECT_EQ(seen_.ports[0], seen_.ports[1]);
}

// The second client is a new one and still reports reuse, so kept connections outlive the client
// that opened them.
TEST_F(ClientTest, AConnectionOutlivesItsClientForTheNextOne) {
  auto a = h_.MakeClient()->Get(http_.URL("/page"));
  auto b = h_.MakeClient()->Get(http_.URL("/page"));
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->timing.reused_connection);
  EXPECT_TRUE(b->timing.reused_connection);
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.ports.size(), 2u);
  EXPECT_EQ(seen_.ports[0], seen_.ports[1]);
}

TEST_F(ClientTest, WithoutIdleTimeNoConnectionIsKept) {
  for (int i = 0; i < 2; ++i) {
    Options o = h_.Opts();
    // With a zero idle time nothing is kept, so each request opens a new connection from a
    // different port.
    o.idle_connection_timeout = 0s;
    auto client = h_.MakeClient(std::move(o));
    ASSERT_TRUE(client);
    auto r = client->Get(http_.URL("/page"));
    ASSERT_TRUE(r) << r.Error().Text();
    EXPECT_FALSE(r->timing.reused_connection) << i;
  }
  std::lock_guard lock(seen_.mu);
  ASSERT_EQ(seen_.ports.size(), 2u);
  EXPECT_NE(seen_.ports[0], seen_.ports[1]);
}

TEST_F(ClientTest, CookiesStayWithTheirClientOnASharedConnection) {
  auto first = h_.MakeClient();
  ASSERT_TRUE(first->Get(http_.URL("/set")));
  // Releasing the client hands its idle connection to the next client made.
  first.reset();
  // The next client takes the connection the first one left, not its jar.
  auto second = h_.MakeClient();
  auto r = second->Get(http_.URL("/echo-cookie"));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_TRUE(r->timing.reused_connection);
  EXPECT_EQ(r->body, "");
  // A cookie the server deletes is gone from the jar too.
  auto third = h_.MakeClient();
  ASSERT_TRUE(third->Get(http_.URL("/set")));
  ASSERT_TRUE(third->Get(http_.URL("/unset")));
  r = third->Get(http_.URL("/echo-cookie"));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->body, "");
}

TEST_F(ClientTest, AfterRedirectsOnlyTheLastRequestIsTimed) {
  auto client = h_.MakeClient();
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Get(http_.URL("/slow-redirect"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->redirects, 1);
  EXPECT_GE(elapsed, 800ms);
  // elapsed includes the slow first hop, while timing.total covers only the final /page request.
  EXPECT_LT(r->timing.total, 800ms);
  ExpectOrdered(r->timing);
}

TEST_F(ClientTest, BodyOverTheLimitFailsWithoutRetry) {
  Options o = h_.Opts();
  // 64 * 1024 = 65536, so /bytes/65536 fits and /bytes/65537 fails.
  o.max_body_bytes = 64 * 1024;
  auto client = h_.MakeClient(std::move(o));
  h_.CountHooks(*client);
  auto fits = client->Get(http_.URL("/bytes/65536"));
  ASSERT_TRUE(fits) << fits.Error().Text();
  EXPECT_EQ(fits->body.size(), 65536u);
  auto r = client->Get(http_.URL("/bytes/65537"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.Error().Text().find("response body exceeds 65536 bytes"), std::string::npos)
      << r.Error().Text();
  // Two hits, one per request: the oversized body was not fetched again; only the request that
  // fitted reached the hook.
  EXPECT_EQ(seen_.Hits(), 2);
  EXPECT_EQ(h_.HookCalls(), 1);
  EXPECT_TRUE(h_.Waits().empty());
}

TEST_F(ClientTest, CompressionBombStopsAtTheDefaultLimit) {
  // The compressed form stays under 64 KiB, so the default limit is what must apply to the decoded
  // bytes.
  ASSERT_LT(Bomb().size(), 64u * 1024);  // made before the clock runs
  auto client = h_.MakeClient();
  auto r = client->Get(http_.URL("/bomb"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.Error().Text().find("response body exceeds 10485760 bytes"), std::string::npos)
      << r.Error().Text();
  EXPECT_EQ(seen_.Hits(), 1);
}

class UnusableURLTest : public ClientTest,
                        public ::testing::WithParamInterface<const char*> {};

// Each URL fails before anything is sent: no hook, no wait, one WARN ending in the error plus ",
// Attempt 1", and one ERROR ending in the error.
TEST_P(UnusableURLTest, FailsBeforeSendingWithoutRetry) {
  auto client = h_.MakeClient();
  h_.CountHooks(*client);
  auto r = client->Get(GetParam());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Error().Text().starts_with("Get \"")) << r.Error().Text();
  EXPECT_TRUE(h_.Waits().empty());
  EXPECT_EQ(h_.HookCalls(), 0);
  const auto warns = h_.reports.WithLevel("WARN");
  const auto errors = h_.reports.WithLevel("ERROR");
  ASSERT_EQ(warns.size(), 1u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(warns[0].ends_with(r.Error().Text() + ", Attempt 1")) << warns[0];
  EXPECT_TRUE(errors[0].ends_with(r.Error().Text())) << errors[0];
}

// No scheme, no host, schemes other than http, and a space in the host.
INSTANTIATE_TEST_SUITE_P(URLs, UnusableURLTest,
                         ::testing::Values("", "not a url", "http://",
                                           "ftp://127.0.0.1/file",
                                           "file:///etc/passwd",
                                           "http://exa mple.com/"));

// The processor's error comes back verbatim; one hit shows no retry, and the hook is skipped
// because processing failed.
TEST_F(ClientTest, ProcessingFailureIsNotRetriedAndSkipsTheHook) {
  auto client = h_.MakeClient();
  h_.CountHooks(*client);
  auto r =
      client->Get(http_.URL("/page"), [](const Response&) -> utils::Status {
        return utils::Error("unexpected end of JSON input");
      });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.Error().Text(), "unexpected end of JSON input");
  EXPECT_EQ(seen_.Hits(), 1);
  EXPECT_EQ(h_.HookCalls(), 0);
  const auto warns = h_.reports.WithLevel("WARN");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].ends_with("unexpected end of JSON input, Attempt 1"));
  EXPECT_EQ(h_.reports.WithLevel("ERROR").size(), 1u);
}

// An exception from the processor is caught and returned as an error that contains its message.
TEST_F(ClientTest, ThrowingProcessorBecomesAnError) {
  auto client = h_.MakeClient();
  auto r =
      client->Get(http_.URL("/page"), [](const Response&) -> utils::Status {
        throw std::runtime_error("bad document");
      });
  ASSERT_FALSE(r);
  EXPECT_NE(r.Error().Text().find("bad document"), std::string::npos);
}

// The processor runs first; the hook then receives the request's method and URL and the response's
// status and body size (11).
TEST_F(ClientTest, HookRunsAfterProcessingWithRequestAndResponse) {
  auto client = h_.MakeClient();
  std::vector<std::string> order;
  client->OnAfterResponse([&](const Request& req, const Response& resp) {
    order.push_back("hook " + std::string(MethodName(req.method)) + " " +
                    req.url + " " + std::to_string(resp.status) + " " +
                    std::to_string(resp.body.size()));
  });
  auto r = client->Get(http_.URL("/page"),
                       [&](const Response&) -> utils::Status {
                         order.push_back("process");
                         return {};
                       });
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(order,
            (std::vector<std::string>{
                "process", "hook GET " + http_.URL("/page") + " 200 11"}));
}

// Six threads making five requests each give 30; even threads GET and odd threads HEAD, and every
// success calls the hook.
TEST_F(ClientTest, ConcurrentRequestsShareOneClient) {
  auto client = h_.MakeClient();
  h_.CountHooks(*client);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = (t % 2 == 0) ? client->Get(http_.URL("/page"))
                              : client->Head(http_.URL("/page"));
        if (r && r->status == 200) ok++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 30);
  EXPECT_EQ(h_.HookCalls(), 30);
}

TEST_F(ClientTest, ClientOutlivedByRequestsOnOtherThreads) {
  // A detection probe may still run after its collection let the client go.
  auto client = h_.MakeClient();
  // The thread captures its own copy of the client handle, so the client stays usable after the
  // test's handle is reset.
  std::thread late([c = client, url = http_.URL("/slow")] {
    auto r = c->Get(url);
    EXPECT_TRUE(r);
  });
  client.reset();
  late.join();
}

}  // namespace
}  // namespace httpclient::testing
