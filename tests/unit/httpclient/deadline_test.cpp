// The collection's deadline: it cuts each attempt's time limit, stops
// further attempts and skips waits that would reach it.

#include <gtest/gtest.h>

#include "test_util.h"

namespace httpclient::testing {
namespace {

using Clock = std::chrono::steady_clock;

void Silent(Connection& c) {
  c.ReadHead();
  c.Sleep(10s);
}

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
  EXPECT_GE(took, 0.6);
  EXPECT_LT(took, 1.9);  // well before the attempt's own 2 s
  // The attempt was cut, and nothing was tried after the deadline.
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_TRUE(h.Waits().empty());
  EXPECT_EQ(h.reports.WithLevel("ERROR").size(), 1u);
}

TEST(Deadline, NoAttemptStartsAfterIt) {
  Harness h;
  RawServer server(Silent);
  for (const bool per_request : {false, true}) {
    Options o = h.Opts();
    const auto past = Clock::now() - 1ms;
    if (!per_request) o.deadline = past;
    auto client = h.MakeClient(std::move(o));
    Request req{Method::kGet, server.URL("/page"), 0};
    if (per_request) req.deadline = past;
    auto r = client->Do(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.Error().Text(),
              "Get \"" + server.URL("/page") + "\": the collection's deadline passed");
  }
  EXPECT_EQ(server.Connections(), 0);
}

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
  EXPECT_EQ(r.Error().Text().find("deadline"), std::string::npos) << r.Error().Text();
  const auto errors = h.reports.WithLevel("ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].ends_with(r.Error().Text())) << errors[0];
}

TEST(Deadline, ASlowBodyIsCutToo) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      if (!c.Send("x") || !c.Sleep(100ms)) return;
    }
  });
  Options o = h.Opts();
  o.deadline = Clock::now() + 600ms;
  auto client = h.MakeClient(std::move(o));
  const auto start = Clock::now();
  auto streamed = client->GetUnread(server.URL("/page"));
  ASSERT_TRUE(streamed) << streamed.Error().Text();
  auto body = streamed->body->ReadAll();
  const double took = SecondsSince(start);
  ASSERT_FALSE(body);
  EXPECT_LT(took, 1.5);
  EXPECT_TRUE(body.Error().Is(utils::ErrorKind::kTransient)) << body.Error().Text();
}

TEST(Deadline, WithoutOneTheAttemptsKeepTheirOwnLimit) {
  Harness h;
  Options o = h.Opts();
  EXPECT_EQ(o.deadline, Clock::time_point::max());
  auto client = h.MakeClient(std::move(o));
  EXPECT_EQ(client->Deadline(), Clock::time_point::max());
}

}  // namespace
}  // namespace httpclient::testing
