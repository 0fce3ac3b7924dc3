// Requests whose body is left to the caller.

#include <gtest/gtest.h>

#include "test_util.h"

namespace httpclient::testing {
namespace {

// GetUnread returns once the head is in, before any body byte is sent; the server holds the body
// back until release is set.
TEST(GetUnread, ReturnsAtTheHeadAndTheCallerReadsTheBody) {
  Harness h;
  std::atomic<bool> release{false};
  RawServer server([&](Connection& c) {
    c.ReadHead();
    c.Send(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: "
        "11\r\n\r\n");
    // The body only follows once the caller holds the response.
    for (int i = 0; i < 500 && !release; ++i) {
      // Holds the body back for at most 500 × 10 ms = 5 s.
      if (!c.Sleep(10ms)) return;
    }
    c.Send("<p>page</p>");
  });
  auto client = h.MakeClient();
  h.CountHooks(*client);
  const auto start = std::chrono::steady_clock::now();
  auto r = client->GetUnread(server.URL("/"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // release is set only after GetUnread returned, so reaching this line proves the call did not
  // wait for the body.
  release = true;
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->response.status, 404);
  EXPECT_EQ(r->response.headers.Get("content-type").value_or(""), "text/html");
  // The body is left in the reader; response.body stays empty.
  EXPECT_TRUE(r->response.body.empty());
  // Timing ends at the head, so it fits inside the time the call took.
  EXPECT_LE(r->response.timing.total, elapsed);
  EXPECT_LE(r->response.timing.first_byte, r->response.timing.total);
  auto body = r->body->ReadAll();
  ASSERT_TRUE(body) << body.Error().Text();
  EXPECT_EQ(*body, "<p>page</p>");
  EXPECT_TRUE(r->body->Close().Ok());
  EXPECT_EQ(h.HookCalls(), 0);  // nothing processed, nothing recorded
}

TEST(GetUnread, ReadsInPiecesUntilTheEnd) {
  Harness h;
  const std::string text(100000, 'q');  // outlives the server that sends it
  HttpServer http;
  http.Server().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(text, "text/html");  // gzip-compressed by the server
  });
  http.Start();
  auto client = h.MakeClient();
  auto r = client->GetUnread(http.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  std::string got;
  char buf[777];
  for (;;) {
    // Each Read fills at most 777 bytes and returns 0 at the end of the body.
    auto n = r->body->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.Error().Text();
    if (*n == 0) break;
    EXPECT_LE(*n, sizeof buf);
    got.append(buf, *n);
  }
  EXPECT_EQ(got, text);
  // Once the end is reached, further reads keep returning 0 instead of failing.
  auto again = r->body->Read(buf, sizeof buf);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0u);
}

// The head arrives at once, so GetUnread succeeds; the 100-byte body at one byte a second then
// hits the attempt's 2 s limit during ReadAll.
TEST(GetUnread, BodyReadStopsAtTheAttemptsTimeLimitWithoutRetry) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      if (!c.Send("x") || !c.Sleep(1s)) return;
    }
  });
  auto client = h.MakeClient();
  const auto start = std::chrono::steady_clock::now();
  auto r = client->GetUnread(server.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  auto body = r->body->ReadAll();
  const double took = SecondsSince(start);
  ASSERT_FALSE(body);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 4.0);
  // The failed body read is not retried: one connection.
  EXPECT_EQ(server.Connections(), 1);
}

TEST(GetUnread, CutBodyFailsTheRead) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    // The head promises 100 bytes, "short" supplies 5, then the connection closes.
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
    c.Close();
  });
  auto client = h.MakeClient();
  auto r = client->GetUnread(server.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  auto body = r->body->ReadAll();
  ASSERT_FALSE(body);
  // The read error has the same method-and-URL prefix as errors from Get.
  EXPECT_TRUE(body.Error().Text().starts_with("Get \"" + server.URL() + "\": "))
      << body.Error().Text();
  EXPECT_EQ(server.Connections(), 1);
}

// A reset before the head fails the attempt itself, so it is retried as with Get, with one warning
// for the first attempt.
TEST(GetUnread, FailureBeforeTheHeadIsRetried) {
  Harness h;
  std::atomic<int> n{0};
  RawServer server([&](Connection& c) {
    c.ReadHead();
    if (++n == 1) {
      c.Close(/*reset=*/true);
      return;
    }
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi");
  });
  auto client = h.MakeClient();
  auto r = client->GetUnread(server.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->response.attempt, 2);
  EXPECT_EQ(server.Connections(), 2);
  EXPECT_EQ(h.reports.WithLevel("WARN").size(), 1u);
  auto body = r->body->ReadAll();
  ASSERT_TRUE(body) << body.Error().Text();
  EXPECT_EQ(*body, "hi");
}

TEST(GetUnread, ClosingAnEndlessBodyEarlyDoesNotHang) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    if (!c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return;
    // Chunks of 0x400 = 1024 bytes, without end.
    const std::string chunk = "400\r\n" + std::string(0x400, 'e') + "\r\n";
    for (;;) {
      if (!c.Send(chunk)) return;
    }
  });
  auto client = h.MakeClient();
  const auto start = std::chrono::steady_clock::now();
  auto r = client->GetUnread(server.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  char buf[100];
  auto n = r->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.Error().Text();
  EXPECT_GT(*n, 0u);
  // Closing mid-body must return without reading the endless rest.
  EXPECT_TRUE(r->body->Close().Ok());
  auto after = r->body->Read(buf, sizeof buf);
  // Reads after Close fail.
  EXPECT_FALSE(after);
  EXPECT_TRUE(r->body->Close().Ok());  // twice is fine
  // The lane goes back to the client and serves the next request.
  auto next = client->GetUnread(server.URL());
  ASSERT_TRUE(next) << next.Error().Text();
  next->body.reset();  // destroying the reader closes it
  // The whole test, including the second request, must finish within 3 s.
  EXPECT_LT(SecondsSince(start), 3.0);
}

TEST(GetUnread, EndlessBodyStopsAtTheLimit) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    if (!c.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"))
      return;
    const std::string chunk = "400\r\n" + std::string(0x400, 'e') + "\r\n";
    for (;;) {
      if (!c.Send(chunk)) return;
    }
  });
  Options o = h.Opts();
  // A 65,536-byte limit, passed on the 65th 1024-byte chunk; the limit also applies while the
  // caller reads.
  o.max_body_bytes = 64 * 1024;
  auto client = h.MakeClient(std::move(o));
  auto r = client->GetUnread(server.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  auto body = r->body->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_NE(body.Error().Text().find("response body exceeds 65536 bytes"), std::string::npos)
      << body.Error().Text();
}

// The first hop sleeps 500 ms before redirecting, so a total under 500 ms shows that timing covers
// only the final request, up to its head.
TEST(GetUnread, FollowsRedirectsAndTimesTheLastRequestToItsHead) {
  Harness h;
  HttpServer http;
  http.Server().Get("/", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(500ms);
    res.set_redirect("/front", 301);
  });
  http.Server().Get("/front", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<title>Front</title>", "text/html");
  });
  http.Start();
  auto client = h.MakeClient();
  auto r = client->GetUnread(http.URL("/"));
  ASSERT_TRUE(r) << r.Error().Text();
  EXPECT_EQ(r->response.effective_url, http.URL("/front"));
  // One redirect was followed, and effective_url is the final page.
  EXPECT_EQ(r->response.redirects, 1);
  EXPECT_LT(r->response.timing.total, 500ms);
  auto body = r->body->ReadAll();
  ASSERT_TRUE(body) << body.Error().Text();
  EXPECT_EQ(*body, "<title>Front</title>");
}

TEST(GetUnread, ReaderMayOutliveTheClient) {
  Harness h;
  RawServer server([](Connection& c) {
    c.ReadHead();
    c.Send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n");
    c.Sleep(100ms);
    c.Send("late");
  });
  auto client = h.MakeClient();
  auto r = client->GetUnread(server.URL());
  ASSERT_TRUE(r) << r.Error().Text();
  // The client is destroyed before the body is read, and reading must still succeed.
  client.reset();
  auto body = r->body->ReadAll();
  ASSERT_TRUE(body) << body.Error().Text();
  EXPECT_EQ(*body, "late");
}

// GetUnread retries transport failures as Get does: four warnings, one error and three waits.
TEST(GetUnread, TransportFailureRunsOutOfAttempts) {
  Harness h;
  auto client = h.MakeClient();
  auto r = client->GetUnread(
      "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(h.reports.WithLevel("WARN").size(), 4u);
  EXPECT_EQ(h.reports.WithLevel("ERROR").size(), 1u);
  EXPECT_EQ(h.Waits().size(), 3u);
}

}  // namespace
}  // namespace httpclient::testing
