/*
 * Tests `Chain`, an ordered list of steps that each receive a `Request` (request, response, error,
 * handler list) before the routed handler runs. A step stops the request by setting `error` and
 * calling `Fail(status)`, which writes the status, a single `text/html` Content-Type and the error
 * text as body. `Run` reports whether the request goes on, and `Then` wraps a final handler so
 * that a loopback server can serve the whole chain. The rate-limit step is tested over a limiter
 * driven by a manual ticker. `Ratelimit` either builds a step or logs the reason and returns
 * nothing.
 */
#include "server/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ratelimit/manual_ticker.h"
#include "server/router.h"
#include "test_util.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The order in which steps and handlers ran, across request threads.
class Trace {
 public:
  // Steps and handlers run on server request threads, so every access takes the mutex.
  void Add(std::string what) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns the recorded events and clears them, so each check sees only what happened since the
    // last one.
    return std::exchange(events_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> events_;
};

// A router with two routes behind a chain, served on loopback.
class ChainHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    router_.Handle("/", [this](const server::HttpRequest& req, server::HttpResponse& res) {
      // The root route records the path, which shows which unknown paths end up here.
      trace_.Add("root " + req.path);
      res.SetContent("root", "text/plain");
    });
    router_.Handle("/healthz", [this](const server::HttpRequest&, server::HttpResponse& res) {
      trace_.Add("healthz");
      res.SetContent("healthy", "text/plain");
    });
  }

  // Each test adds its steps with `Use` before calling this, then sends its requests.
  void serve() {
    server_ = std::make_unique<server::testing::LoopbackServer>(
        chain_.Then([this](const server::HttpRequest& req, server::HttpResponse& res) {
          router_.Dispatch(req, res);
        }));
    ASSERT_TRUE(server_->ok());
  }

  httplib::Result get(const std::string& path) {
    httplib::Client cli("127.0.0.1", server_->port());
    return cli.Get(path);
  }

  server::HandlerFunc step(std::string name) {
    // Recording the path shows that each step saw the same request as the handler.
    return [this, name](server::Request& r) { trace_.Add(name + " " + r.request.path); };
  }

  server::HandlerFunc failing(std::string name, std::string message, int status) {
    return [this, name, message, status](server::Request& r) {
      trace_.Add(name);
      // The error is set before `Fail`, because `Fail` writes that error's text as the body.
      r.error = utils::Error(message);
      r.Fail(status);
    };
  }

  Trace trace_;
  server::Router router_;
  server::Chain chain_;
  std::unique_ptr<server::testing::LoopbackServer> server_;
};

TEST_F(ChainHTTP, EmptyChainGoesStraightToTheRoute) {
  serve();
  auto res = get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "healthy");
  EXPECT_THAT(trace_.Take(), ElementsAre("healthz"));
}

TEST_F(ChainHTTP, StepsRunInOrderBeforeTheRoutedHandler) {
  chain_.Use(step("first"));
  chain_.Use(step("second"));
  chain_.Use(step("third"));
  EXPECT_EQ(chain_.Size(), 3u);
  serve();

  struct Case {
    const char* path;
    const char* handler;
    const char* body;
  };
  const Case cases[] = {
      {"/healthz", "healthz", "healthy"},
      {"/anything", "root /anything", "root"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto res = get(c.path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, c.body);
    std::string p = c.path;
    EXPECT_THAT(trace_.Take(), ElementsAre("first " + p, "second " + p, "third " + p, c.handler));
  }
}

TEST_F(ChainHTTP, AFailingStepEndsTheRequest) {
  chain_.Use(step("first"));
  chain_.Use(failing("gate", "rate limited", 429));
  chain_.Use(step("after"));
  serve();

  auto res = get("/healthz");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 429);
  // A refused request carries one `text/html` Content-Type and, unlike the router's 404, no
  // nosniff header. The steps after the failing one and the route never run.
  EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  EXPECT_FALSE(res->has_header("X-Content-Type-Options"));
  EXPECT_EQ(res->body, "rate limited");
  EXPECT_THAT(trace_.Take(), ElementsAre("first /healthz", "gate"));
}

TEST(RequestFail, ReplacesAnEarlierContentType) {
  struct Case {
    const char* name;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"too many requests", 429, "rate limited"},
      {"forbidden", 403, "no <entry> & no exit"},
      {"empty message", 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::HttpRequest req;
    server::HttpResponse res;
    // Two earlier Content-Type entries that differ only in case must leave exactly one `text/html`
    // header after `Fail`. The message is written unescaped, even when it is empty.
    res.headers.emplace("Content-Type", "application/json");
    res.headers.emplace("content-type", "text/plain");
    // Members in order: request, response, error, handlers.
    server::Request r{req, res, utils::Error(c.message), {}};
    r.Fail(c.status);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.headers.count("Content-Type"), 1u);
    EXPECT_EQ(res.Header("Content-Type"), "text/html");
    EXPECT_EQ(res.BodyText(), c.message);
  }
}

TEST(Chain, RunReportsWhetherTheRequestGoesOn) {
  server::HttpRequest req;
  req.path = "/x";
  server::Chain chain;
  int ran = 0;
  chain.Use([&](server::Request& r) {
    ++ran;
    EXPECT_EQ(&r.request, &req);
    EXPECT_TRUE(r.error.Ok());
    EXPECT_EQ(r.handlers.size(), 2u);
  });
  // An empty function is dropped, so the size is 2 and each step sees two handlers.
  chain.Use(server::HandlerFunc());  // not a step
  chain.Use([&](server::Request& r) {
    ++ran;
    if (r.request.path == "/stop") {
      r.error = utils::Error("stopped");
      r.Fail(418);
    }
  });
  EXPECT_EQ(chain.Size(), 2u);

  server::HttpResponse res;
  // When every step passes, `Run` returns true and leaves the response untouched, with status
  // still `-1`.
  EXPECT_TRUE(chain.Run(req, res));
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(res.status, -1);  // untouched

  req.path = "/stop";
  server::HttpResponse stopped;
  EXPECT_FALSE(chain.Run(req, stopped));
  // The failing step is the last one, so both steps run again: `ran` goes from 2 to 4.
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(stopped.status, 418);
  EXPECT_EQ(stopped.BodyText(), "stopped");
}

// The rate-limit step over a limiter whose refill the test drives.
class RatelimitHTTP : public ChainHTTP {
 protected:
  void WithLimiter(int64_t size) {
    auto ticker = std::make_unique<ratelimit::testing::ManualTicker>();
    // A raw pointer is kept before ownership moves into the limiter, which keeps the ticker alive
    // for the fixture's use.
    ticker_ = ticker.get();
    // Interval one second, `size` tokens; each `Tick` adds a token, as the tests below show.
    auto limiter = ratelimit::RateLimiter::Create(1s, size, std::move(ticker));
    ASSERT_TRUE(limiter.Ok()) << limiter.Error().Text();
    chain_.Use(server::RatelimitStep(*limiter));
    serve();
  }

  void ExpectLimited(const std::string& path) {
    auto res = get(path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
    EXPECT_EQ(res->body, "rate limited");
  }

  void ExpectPassed(const std::string& path) {
    auto res = get(path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
  }

  ratelimit::testing::ManualTicker* ticker_ = nullptr;
};

TEST_F(RatelimitHTTP, SizeOne) {
  WithLimiter(1);
  ExpectPassed("/healthz");
  ExpectLimited("/healthz");
  // The refused request never reached the route: only one `healthz` was recorded.
  EXPECT_THAT(trace_.Take(), ElementsAre("healthz"));
  ticker_->Tick();
  ExpectPassed("/healthz");
  ExpectLimited("/healthz");
}

TEST_F(RatelimitHTTP, BurstOfTheSizeThenOnePerTick) {
  WithLimiter(100);
  for (int i = 0; i < 100; ++i) {
    auto res = get("/healthz");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << "request " << i;
  }
  // 100 requests use the full burst, the 101st is refused, and one tick admits exactly one more
  // request.
  ExpectLimited("/healthz");
  ticker_->Tick();
  ExpectPassed("/healthz");
  ExpectLimited("/healthz");
}

// One bucket for every path: a path the router does not know, or one it
// redirects, still takes its token.
TEST_F(RatelimitHTTP, SharedByAllPaths) {
  WithLimiter(3);
  ExpectPassed("/healthz");
  ExpectPassed("/elsewhere");
  auto res = get("//healthz");
  ASSERT_TRUE(res);
  // The `//healthz` redirect used the third token, so the next two requests are refused.
  EXPECT_EQ(res->status, 301);
  ExpectLimited("/healthz");
  ExpectLimited("/");
  // Ten ticks still admit only three requests, because the bucket never holds more than its size.
  for (int i = 0; i < 10; ++i) ticker_->Tick();
  for (int i = 0; i < 3; ++i) ExpectPassed("/");
  ExpectLimited("/");
}

TEST(Ratelimit, BuildsAStepOverARealLimiter) {
  int refused = 0;
  // The callback runs once for each refused request.
  auto step = server::Ratelimit(1h, 1, [&] { ++refused; });
  ASSERT_TRUE(step.has_value());
  server::HttpRequest req;
  server::HttpResponse first, second;
  server::Request a{req, first, utils::Status(), {}};
  (*step)(a);
  EXPECT_TRUE(a.error.Ok());
  // A passing request leaves the status at `-1` and the error OK.
  EXPECT_EQ(first.status, -1);

  server::Request b{req, second, utils::Status(), {}};
  (*step)(b);
  ASSERT_FALSE(b.error.Ok());
  EXPECT_EQ(b.error.Error().Text(), "rate limited");
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.BodyText(), "rate limited");
  // The next token comes after the refill interval.
  EXPECT_EQ(second.Header("Retry-After"), "3600");
  EXPECT_EQ(refused, 1);
}

TEST(Ratelimit, BadValuesLogAndGiveNoStep) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds interval;
    int64_t size;
    const char* want;
  };
  // The size is checked before the interval, so when both are bad only the size message is logged.
  const Case cases[] = {
      {"zero size", 1s, 0, "limit must be greater than zero"},
      {"negative size", 1s, -3, "limit must be greater than zero"},
      {"both bad: only the size is reported", 0s, 0, "limit must be greater than zero"},
      {"zero interval", 0s, 100, "invalid limit"},
      {"negative interval", -1s, 1, "invalid limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server::testing::LogCapture log;
    auto step = server::Ratelimit(c.interval, c.size);
    // Each bad value logs exactly one error line in the format below and yields no step.
    EXPECT_FALSE(step.has_value());
    EXPECT_EQ(log.Text(), std::string("level=error msg=\"ratelimit middleware init error: ") +
                              c.want + "\"\n");

    // Nothing is added to a chain, and requests go on unlimited.
    server::Chain chain;
    if (step) chain.Use(*step);
    EXPECT_EQ(chain.Size(), 0u);
  }
}

}  // namespace
