// Attempts, retries, waits, reports and the per-attempt time limit, against
// raw loopback servers that misbehave on purpose.

#include <gtest/gtest.h>

#include "test_util.h"
#include "utils/waiting.h"

namespace httpclient::testing {
namespace {

// A complete 200 reply; its Content-Length of 2 matches the body "ok", and the server closes the
// connection after it.
const std::string kOK =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n"
    "Connection: close\r\n\r\nok";

// Three waits separate four attempts. The bounds match RetryWait for failed attempts 0, 1 and 2:
// exactly 100 ms, then [100, 200) ms, then [200, 400) ms.
void ExpectStandardWaits(const std::vector<std::chrono::nanoseconds>& waits) {
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0], 100ms);
  EXPECT_GE(waits[1], 100ms);
  EXPECT_LT(waits[1], 200ms);
  EXPECT_GE(waits[2], 200ms);
  EXPECT_LT(waits[2], 400ms);
}

// Four warnings numbered 1 to 4, then one error with the same text.
void ExpectFourAttemptsReported(const ReportLines& reports,
                                const std::string& err) {
  const auto warns = reports.WithLevel("WARN");
  const auto errors = reports.WithLevel("ERROR");
  ASSERT_EQ(warns.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    // The warning suffix numbers attempts from 1.
    EXPECT_TRUE(warns[i].ends_with(", Attempt " + std::to_string(i + 1)))
        << warns[i];
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(" HTTPCLIENT " + err)) << errors[0];
  // The fourth warning carries the final error's text plus its attempt number, so the last attempt
  // is warned about before the error is reported.
  EXPECT_TRUE(warns[3].ends_with(" HTTPCLIENT " + err + ", Attempt 4"))
      << warns[3];
  EXPECT_EQ(reports.Lines().back(), errors[0]);
}

// serve runs once for each accepted connection; name labels the case in output and in the
// generated test name.
struct FailureCase {
  const char* name;
  std::function<void(Connection&)> serve;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TransportFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Each case fails after the request was sent but before a full response arrived, and counts as a
// transport failure: one attempt plus three retries by default.
TEST_P(TransportFailureTest, IsAttemptedFourTimes) {
  Harness h;
  RawServer server(GetParam().serve);
  auto client = h.MakeClient();
  h.CountHooks(*client);
  auto r = client->Get(server.URL("/page"));
  ASSERT_FALSE(r);
  EXPECT_EQ(server.Connections(), 4);
  // The hook is never called, because no attempt produced a complete response.
  EXPECT_EQ(h.HookCalls(), 0);
  ExpectStandardWaits(h.Waits());
  ExpectFourAttemptsReported(h.reports, r.Error().Text());
  // The error text starts with the method name and the quoted URL.
  EXPECT_TRUE(r.Error().Text().starts_with("Get \"" + server.URL("/page") + "\": "))
      << r.Error().Text();
}

// The trailing name generator uses each case's name as the test name, so the names contain no
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Failures, TransportFailureTest,
    ::testing::Values(
        FailureCase{"ClosedWithoutReply",
                    [](Connection& c) {
                      // Reading the request head first makes the failure happen while the client
                      // waits for the reply, not while it sends.
                      c.ReadHead();
                      c.Close();
                    }},
        FailureCase{"Reset",
                    [](Connection& c) {
                      c.ReadHead();
                      // The reset variant must be retried just like the plain close above.
                      c.Close(/*reset=*/true);
                    }},
        FailureCase{
            "TruncatedBody",
            [](Connection& c) {
              c.ReadHead();
              // The header promises 100 bytes, but only the 10 bytes of "only ten.." arrive before
              // the close.
              c.Send(
                  "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly ten..");
              c.Close();
            }},
        FailureCase{"BrokenGzip",
                    [](Connection& c) {
                      c.ReadHead();
                      // A Content-Length of 16 matches "this is not gzip" exactly, so the framing
                      // is complete and only decoding the body fails; that failure is retried too.
                      c.Send(
                          "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n"
                          "Content-Length: 16\r\n\r\nthis is not gzip");
                      c.Close();
                    }},
        FailureCase{"GarbageStatusLine",
                    [](Connection& c) {
                      c.ReadHead();
                      // A first line that is not an HTTP status line at all.
                      c.Send("SSH-2.0-OpenSSH_9.2\r\n\r\n");
                      c.Close();
                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing listens on ClosedPort, so every connect fails before a request is sent; HEAD is retried
// the same way as GET.
TEST(Retry, ConnectionRefusedIsAttemptedFourTimes) {
  Harness h;
  auto client = h.MakeClient();
  h.CountHooks(*client);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  auto r = client->Head(url);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Error().Text().starts_with("Head \"" + url + "\": ")) << r.Error().Text();
  EXPECT_EQ(h.HookCalls(), 0);
  ExpectStandardWaits(h.Waits());
  ExpectFourAttemptsReported(h.reports, r.Error().Text());
}

TEST(Retry, RecoversOnALaterAttempt) {
  Harness h;
  std::atomic<int> n{0};
  RawServer server([&](Connection& c) {
    c.ReadHead();
    // The first two connections close without a reply, so the third attempt succeeds.
    if (++n <= 2) {
      c.Close();
      return;
    }
    c.Send(kOK);
  });
  auto client = h.MakeClient();
  h.CountHooks(*client);
  auto r = client->Get(server.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->body, "ok");
  // attempt counts from 1, so 3 means two failures came first.
  EXPECT_EQ(r->attempt, 3);
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(h.HookCalls(), 1);  // only the attempt that got a response
  const auto warns = h.reports.WithLevel("WARN");
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_TRUE(warns[0].ends_with(", Attempt 1"));
  EXPECT_TRUE(warns[1].ends_with(", Attempt 2"));
  EXPECT_TRUE(h.reports.WithLevel("ERROR").empty());
  // Two waits, one after each failed attempt and none after the success.
  ASSERT_EQ(h.Waits().size(), 2u);
}

// The time spent waiting for the server and between attempts is marked as a
// wait (so that a worker pool can run another job meanwhile); processing the
// answer is not.
TEST(Retry, WaitsForTheServerAndBetweenAttemptsAreMarked) {
  // Counts both wait hooks and tracks whether a wait is open at the moment; the hooks reach it
  // through their void* argument.
  struct Marks {
    int begins = 0;
    int ends = 0;
    bool inside = false;
  } marks;
  // The begin hook, the end hook, and the argument passed to both.
  const utils::WaitHooks hooks{
      [](void* arg) {
        auto* m = static_cast<Marks*>(arg);
        ++m->begins;
        m->inside = true;
      },
      [](void* arg) {
        auto* m = static_cast<Marks*>(arg);
        ++m->ends;
        m->inside = false;
      },
      &marks};
  std::atomic<int> n{0};
  RawServer server([&](Connection& c) {
    c.ReadHead();
    // Only the first connection fails, so exactly one retry wait happens.
    if (++n == 1) {
      c.Close();
      return;
    }
    // The 100 ms delay keeps the client waiting for the second answer inside a marked wait.
    c.Sleep(100ms);
    c.Send(kOK);
  });
  Harness h;
  auto options = h.Opts();
  std::vector<bool> slept_inside;
  // At each retry wait, records whether a wait mark was open; the injected sleep returns at once.
  options.sleep = [&](std::chrono::nanoseconds) { slept_inside.push_back(marks.inside); };
  auto client = h.MakeClient(options);
  std::optional<bool> hooked_inside;
  client->OnAfterResponse([&](const Request&, const Response&) { hooked_inside = marks.inside; });
  // The hooks are process-wide, so they are installed only around the request and cleared before
  // marks goes out of scope.
  utils::SetWaitHooks(&hooks);
  auto r = client->Get(server.URL());
  utils::SetWaitHooks(nullptr);
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->attempt, 2);
  EXPECT_EQ(slept_inside, std::vector<bool>{true});
  EXPECT_EQ(hooked_inside, std::optional<bool>(false));
  // One wait between the attempts, at least one for the delayed answer.
  EXPECT_GE(marks.begins, 2);
  EXPECT_EQ(marks.ends, marks.begins);
  EXPECT_FALSE(marks.inside);
}

// A 500 reply is a complete response, so it is returned, not retried, and nothing is reported.
TEST(Retry, ServerErrorReplyIsNotRetried) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    c.Send(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n"
        "Connection: close\r\n\r\noops");
  });
  auto client = h.MakeClient();
  h.CountHooks(*client);
  auto r = client->Get(server.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(h.HookSeen(), (std::vector<std::pair<Method, int>>{{Method::kGet, 500}}));
  EXPECT_TRUE(h.reports.Lines().empty());
}

TEST(Retry, RetryCountIsAnOption) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    c.Close();
  });
  Options o = h.Opts();
  // One retry means two connections, and two warnings, one for each failed attempt.
  o.retry_count = 1;
  auto r = h.MakeClient(std::move(o))->Get(server.URL());
  ASSERT_FALSE(r);
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(h.reports.WithLevel("WARN").size(), 2u);
}

TEST(Retry, RealWaitsAreTakenWhenNoSleepIsInjected) {
  Harness h;
  Options o = h.Opts();
  // Without an injected sleep, the client really sleeps between attempts.
  o.sleep = nullptr;
  auto client = h.MakeClient(std::move(o));
  const auto start = std::chrono::steady_clock::now();
  auto r =
      client->Get("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  ASSERT_FALSE(r);
  // 100 ms + at least 100 ms + at least 200 ms between the four attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  // The upper bound catches a hang; it does not check timing precision.
  EXPECT_LT(SecondsSince(start), 10.0);
}

// Sends one byte a second, starting with the status line.
void Drip(Connection& c, std::string_view bytes) {
  c.ReadHead();
  for (char b : bytes) {
    // Stops as soon as Send or Sleep returns false. kOK is 85 bytes, so dripping all of it would
    // take 85 seconds.
    if (!c.Send(std::string_view(&b, 1)) || !c.Sleep(1s)) return;
  }
}

// One attempt; the 2 s limit ends it long before the 85 s drip would finish.
TEST(TimeLimit, SlowHeadEndsTheAttemptAtTwoSeconds) {
  Harness h;
  RawServer server([](Connection& c) { Drip(c, kOK); });
  Options o = h.Opts();
  o.retry_count = 0;
  auto client = h.MakeClient(std::move(o));
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Get(server.URL());
  const double took = SecondsSince(start);
  ASSERT_FALSE(r);
  // "imed out" matches both "timed out" and "Timed out".
  EXPECT_NE(r.Error().Text().find("imed out"), std::string::npos) << r.Error().Text();
  // 1.9 allows for timer slack under the 2 s limit; 4.0 shows the attempt did not run on.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 4.0);
  EXPECT_EQ(server.Connections(), 1);
}

// The head arrives at once, but the 100-byte body at one byte a second would take 100 s, so the
// limit also covers reading the body.
TEST(TimeLimit, SlowBodyEndsTheAttemptAtTwoSeconds) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      if (!c.Send("x") || !c.Sleep(1s)) return;
    }
  });
  Options o = h.Opts();
  o.retry_count = 0;
  auto client = h.MakeClient(std::move(o));
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Get(server.URL());
  const double took = SecondsSince(start);
  ASSERT_FALSE(r);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 4.0);
}

TEST(TimeLimit, TimedOutAttemptsAreRetried) {
  Harness h;
  RawServer server([](Connection& c) { Drip(c, kOK); });
  auto client = h.MakeClient();
  h.CountHooks(*client);
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Get(server.URL());
  const double took = SecondsSince(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(server.Connections(), 4);
  EXPECT_EQ(h.HookCalls(), 0);
  ExpectFourAttemptsReported(h.reports, r.Error().Text());
  // Four limits of about 2 s each; the waits between attempts are only recorded, not slept.
  EXPECT_GE(took, 4 * 1.9);
  EXPECT_LT(took, 14.0);  // four limits, and it does not hang
}

TEST(TimeLimit, AppliesToTheWholeRedirectChain) {
  Harness h;
  std::atomic<int> n{0};
  // The handler keeps serving request heads on one connection until ReadHead returns empty.
  RawServer server([&](Connection& c) {
    // Every hop answers after 600 ms with a redirect to the next one.
    while (!c.ReadHead().empty()) {
      if (!c.Sleep(600ms)) return;
      const int next = ++n;
      c.Send("HTTP/1.1 302 Found\r\nLocation: /hop" + std::to_string(next) +
             "\r\nContent-Length: 0\r\n\r\n");
    }
  });
  Options o = h.Opts();
  o.retry_count = 0;
  auto client = h.MakeClient(std::move(o));
  const auto start = std::chrono::steady_clock::now();
  auto r = client->Get(server.URL());
  const double took = SecondsSince(start);
  ASSERT_FALSE(r);
  // Each 600 ms hop alone stays under 2 s, so only a limit over the whole chain ends it after a
  // few hops and within 4 s.
  EXPECT_LE(n.load(), 4);
  EXPECT_LT(took, 4.0);
}

// The server sends about 100 MB of header lines. The client gives up on the header size and does
// not retry, even with the default retries.
TEST(Limits, EndlessHeadersFailWithoutRetry) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    if (!c.Send("HTTP/1.1 200 OK\r\n")) return;
    const std::string line = "X-Filler: " + std::string(1000, 'a') + "\r\n";
    for (int i = 0; i < 100000; ++i) {
      if (!c.Send(line)) return;
    }
  });
  auto client = h.MakeClient();
  auto r = client->Get(server.URL());
  ASSERT_FALSE(r);
  EXPECT_NE(r.Error().Text().find("response headers exceed"), std::string::npos)
      << r.Error().Text();
  EXPECT_EQ(server.Connections(), 1);
}

// Endless interim 100 Continue replies must still end in a failure.
TEST(Limits, EndlessInterimResponsesFail) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    for (int i = 0; i < 100000; ++i) {
      if (!c.Send("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
  });
  Options o = h.Opts();
  o.retry_count = 0;
  auto r = h.MakeClient(std::move(o))->Get(server.URL());
  ASSERT_FALSE(r);
}

TEST(Limits, EndlessChunkedBodyStopsAtTheLimit) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    if (!c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return;
    // Each chunk carries 0x4000 = 16,384 bytes, so the 1 MiB limit is passed after 64 chunks.
    const std::string chunk = "4000\r\n" + std::string(0x4000, 'z') + "\r\n";
    for (;;) {
      if (!c.Send(chunk)) return;
    }
  });
  Options o = h.Opts();
  o.max_body_bytes = 1024 * 1024;
  auto r = h.MakeClient(std::move(o))->Get(server.URL());
  ASSERT_FALSE(r);
  // 1024 * 1024 = 1048576 appears in the message; a single connection shows that an oversized body
  // is not retried.
  EXPECT_NE(r.Error().Text().find("response body exceeds 1048576 bytes"), std::string::npos)
      << r.Error().Text();
  EXPECT_EQ(server.Connections(), 1);
}

// Whether a failure is retried is a kind of the error, and it stays on the
// error the caller gets.
TEST(Retry, TheErrorTellsWhetherAnotherAttemptMayHelp) {
  // A 2048-byte body, twice the 1024-byte limit set below.
  const std::string big =
      "HTTP/1.1 200 OK\r\nContent-Length: 2048\r\nConnection: close\r\n\r\n" +
      std::string(2048, 'x');
  struct Case {
    const char* name;
    std::function<void(Connection&)> serve;  // none: nothing listens
    bool transient;
  };
  const std::vector<Case> cases = {
      {"refused", nullptr, true},
      {"closed without reply",
       [](Connection& c) {
         c.ReadHead();
         c.Close();
       },
       true},
      {"body over the limit",
       [&big](Connection& c) {
         c.ReadHead();
         c.Send(big);
         c.Close();
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::optional<RawServer> server;
    // The closed port is the target unless the case has a server.
    std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    if (c.serve) url = server.emplace(c.serve).URL();
    Options o = h.Opts();
    o.retry_count = 0;
    o.max_body_bytes = 1024;
    auto r = h.MakeClient(std::move(o))->Get(url);
    ASSERT_FALSE(r);
    // Only refused and closed-without-reply are transient; the oversized body is not.
    EXPECT_EQ(r.Error().Is(utils::ErrorKind::kTransient), c.transient) << r.Error().Text();
  }
  Harness h;
  // An ftp URL fails with an error that is not transient either.
  auto r = h.MakeClient()->Get("ftp://127.0.0.1/file");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.Error().Is(utils::ErrorKind::kTransient)) << r.Error().Text();
}

}  // namespace
}  // namespace httpclient::testing
