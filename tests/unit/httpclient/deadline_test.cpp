// The collection's deadline: it cuts each attempt's time limit, stops
// further attempts and skips waits that would reach it.

#include <gtest/gtest.h>

#include <atomic>

#include "httpclient/retry.h"
#include "test_util.h"

namespace httpclient::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Handler that reads the request head and never answers; its 10 s sleep ends early once the server
// stops, so teardown does not wait the full time.
void Silent(Connection& c) {
  c.ReadHead();
  c.Sleep(10s);
}

// With a deadline 700 ms away and a server that never answers, the one attempt must end near the
// deadline rather than at its own limit, and fail as transient.
TEST(Deadline, CutsTheAttemptsTimeLimit) {
  Harness h;
  RawServer server(Silent);
  Options o = h.Opts();
  o.deadline = Clock::now() + 700ms;
  auto client = h.MakeClient(std::move(o));
  const auto start = Clock::now();
  auto r = client->Get(server.URL("/page"));
  const double took = SecondsSince(start);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Error().Is(utils::ErrorKind::kTransient));
  // The 0.6 s lower bound shows the attempt ran until about the deadline instead of failing at
  // once.
  EXPECT_GE(took, 0.6);
  EXPECT_LT(took, 1.9);  // well before the attempt's own 2 s
  // The attempt was cut, and nothing was tried after the deadline.
  EXPECT_EQ(server.Connections(), 1);
  // No wait was recorded, so no retry was scheduled after the cut attempt, and exactly one ERROR
  // report was written for it.
  EXPECT_TRUE(h.Waits().empty());
  EXPECT_EQ(h.reports.WithLevel("ERROR").size(), 1u);
}

TEST(Deadline, NoAttemptStartsAfterIt) {
  Harness h;
  RawServer server(Silent);
  // Both places a deadline can be set are covered, the client's Options and the single Request;
  // one already 1 ms in the past must stop the request before it connects.
  for (const bool per_request : {false, true}) {
    Options o = h.Opts();
    const auto past = Clock::now() - 1ms;
    if (!per_request) o.deadline = past;
    auto client = h.MakeClient(std::move(o));
    Request req{Method::kGet, server.URL("/page"), 0};
    if (per_request) req.deadline = past;
    auto r = client->Do(req);
    ASSERT_FALSE(r);
    // The message gives the method and the quoted URL before the reason.
    EXPECT_EQ(r.Error().Text(),
              "Get \"" + server.URL("/page") + "\": the collection's deadline passed");
  }
  // Checked after both passes on the shared server: neither pass opened a connection.
  EXPECT_EQ(server.Connections(), 0);
}

// The handler resets the connection right after reading the head, so every attempt fails; with the
// deadline closer than the first wait, the request ends after one attempt and returns that
// attempt's error, not a deadline error.
TEST(Deadline, AWaitThatWouldReachItEndsTheRequestWithTheLastError) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    c.Close(/*reset=*/true);
  });
  Options o = h.Opts();
  // The first wait is 100 ms; a deadline 50 ms away leaves no room for it.
  o.deadline = Clock::now() + 50ms;
  auto client = h.MakeClient(std::move(o));
  auto r = client->Get(server.URL("/page"));
  ASSERT_FALSE(r);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(h.Waits().empty());
  // The returned error is the connection failure itself, so its text has no mention of the
  // deadline.
  EXPECT_EQ(r.Error().Text().find("deadline"), std::string::npos) << r.Error().Text();
  const auto errors = h.reports.WithLevel("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  // The single ERROR report ends with that same error text.
  EXPECT_TRUE(errors[0].ends_with(r.Error().Text())) << errors[0];
}

// The head arrives at once but the 100-byte body drips one byte per 100 ms, about 10 s in all; the
// deadline 600 ms away must cut the body read too, not only the wait for the head.
TEST(Deadline, ASlowBodyIsCutToo) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      // A failed send or a stopping server ends the handler early.
      if (!c.Send("x") || !c.Sleep(100ms)) return;
    }
  });
  Options o = h.Opts();
  o.deadline = Clock::now() + 600ms;
  auto client = h.MakeClient(std::move(o));
  const auto start = Clock::now();
  auto streamed = client->GetUnread(server.URL("/page"));
  // Getting the head succeeds before the deadline, so the failure has to come from ReadAll.
  ASSERT_TRUE(streamed) << streamed.Error().Text();
  auto body = streamed->body->ReadAll();
  const double took = SecondsSince(start);
  ASSERT_FALSE(body);
  // Under 1.5 s, against the roughly 10 s the full body would take.
  EXPECT_LT(took, 1.5);
  EXPECT_TRUE(body.Error().Is(utils::ErrorKind::kTransient)) << body.Error().Text();
}

// With no deadline set, both the options and the built client hold time_point::max().
TEST(Deadline, WithoutOneTheAttemptsKeepTheirOwnLimit) {
  Harness h;
  Options o = h.Opts();
  EXPECT_EQ(o.deadline, Clock::time_point::max());
  auto client = h.MakeClient(std::move(o));
  EXPECT_EQ(client->Deadline(), Clock::time_point::max());
}

}  // namespace
}  // namespace httpclient::testing

namespace httpclient::testing {
namespace {

// A 429 or 503 that says when to come back is asked again then, within the
// deadline; other answers are taken as they are.
TEST(RetryAfter, AWaitThatFitsIsWaitedAndTheNextAttemptTakesTheAnswer) {
  // Each refusal status runs with a fresh harness and server.
  for (const char* status : {"429 Too Many Requests", "503 Service Unavailable"}) {
    Harness h;
    // Counts responses across connections: the first request gets the refusal with Retry-After: 1,
    // every later one gets the 200.
    std::atomic<int> served{0};
    RawServer server([&served, status](Connection& c) {
      // Loops while the client keeps the connection open, so a retry on the same connection is
      // still answered.
      while (!c.ReadHead().empty()) {
        if (served++ == 0) {
          c.Send(std::string("HTTP/1.1 ") + status + "\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n");
        } else {
          c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        }
      }
    });
    Options o = h.Opts();
    o.deadline = std::chrono::steady_clock::now() + 5s;
    auto client = h.MakeClient(std::move(o));
    h.CountHooks(*client);
    auto r = client->Get(server.URL("/page"));
    ASSERT_TRUE(r) << r.Error().Text();
    EXPECT_EQ(r->status, 200);
    // Attempt 2 comes after exactly one recorded wait of 1 s, the header's value, well inside the
    // 5 s deadline.
    EXPECT_EQ(r->attempt, 2);
    ASSERT_EQ(h.Waits().size(), 1u) << status;
    EXPECT_EQ(h.Waits()[0], 1s);
    EXPECT_EQ(h.HookCalls(), 2);  // the refusal is a response the metrics see
    // The refusal is reported once as a warning, since the retry succeeded.
    EXPECT_EQ(h.reports.WithLevel("WARN").size(), 1u);
  }
}

// Every answer asks for 30 s while the deadline is 3 s away, so the read fails at once with a
// transient error naming the asked wait, with no wait and no second connection.
TEST(RetryAfter, AWaitPastTheDeadlineFailsTheReadAtOnce) {
  Harness h;
  RawServer server([](Connection& c) {
    while (!c.ReadHead().empty()) {
      c.Send("HTTP/1.1 429 Too Many Requests\r\nRetry-After: 30\r\nContent-Length: 0\r\n\r\n");
    }
  });
  Options o = h.Opts();
  o.deadline = std::chrono::steady_clock::now() + 3s;
  auto client = h.MakeClient(std::move(o));
  auto r = client->Get(server.URL("/page"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.Error().Is(utils::ErrorKind::kTransient));
  EXPECT_NE(r.Error().Text().find("asked to retry after 30 s, past the collection's deadline"),
            std::string::npos)
      << r.Error().Text();
  EXPECT_TRUE(h.Waits().empty());
  EXPECT_EQ(server.Connections(), 1);
}

TEST(RetryAfter, WithoutAUsableHeaderTheAnswerIsTakenAsItIs) {
  // Each header is unusable for its own reason: absent, not a number, over the accepted range, or
  // longer than an attempt's limit while no deadline is set; in every case the 503 is returned as
  // the first attempt's answer with no wait.
  for (const char* header : {"", "Retry-After: soon\r\n", "Retry-After: 99999999\r\n",
                             "Retry-After: 60\r\n" /* past an attempt's limit, no deadline */}) {
    Harness h;
    RawServer server([header](Connection& c) {
      while (!c.ReadHead().empty()) {
        c.Send(std::string("HTTP/1.1 503 Service Unavailable\r\n") + header + "Content-Length: 0\r\n\r\n");
      }
    });
    auto client = h.MakeClient();
    auto r = client->Get(server.URL("/page"));
    ASSERT_TRUE(r) << header;
    EXPECT_EQ(r->status, 503) << header;
    EXPECT_EQ(r->attempt, 1) << header;
    EXPECT_TRUE(h.Waits().empty()) << header;
  }
}

TEST(RetryAfter, BothFormsOfTheHeader) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // Delay-seconds form: 120 parses to 120 s, and surrounding spaces are ignored.
  EXPECT_EQ(ParseRetryAfter("120", now), std::chrono::seconds(120));
  EXPECT_EQ(ParseRetryAfter(" 0 ", now), std::chrono::seconds(0));
  // Date form is measured from `now`: 08:51:37 minus 08:49:37 is 120 s, and a date before `now`
  // gives 0 rather than a negative wait.
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:51:37 GMT", now), std::chrono::seconds(120));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), std::chrono::seconds(0));
  // Refused: empty, negative, fractional, 86401 s (one second over a day) and free text.
  EXPECT_FALSE(ParseRetryAfter("", now));
  EXPECT_FALSE(ParseRetryAfter("-5", now));
  EXPECT_FALSE(ParseRetryAfter("1.5", now));
  EXPECT_FALSE(ParseRetryAfter("86401", now));
  EXPECT_FALSE(ParseRetryAfter("tomorrow", now));
}

}  // namespace
}  // namespace httpclient::testing
