#include "ratelimit/ratelimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "manual_ticker.h"

namespace {

using namespace std::chrono_literals;
using ratelimit::RateLimiter;

using ratelimit::testing::ManualTicker;
using ratelimit::testing::SilentTicker;

struct Manual {
  std::shared_ptr<RateLimiter> limiter;
  ManualTicker* ticker;
};

Manual MakeManual(int64_t size) {
  auto ticker = std::make_unique<ManualTicker>();
  ManualTicker* raw = ticker.get();
  auto limiter = RateLimiter::Create(1s, size, std::move(ticker));
  if (!limiter) ADD_FAILURE() << limiter.Error().Text();
  return {limiter ? *limiter : nullptr, raw};
}

int Drain(RateLimiter& limiter) {
  int taken = 0;
  while (limiter.Get().Ok()) ++taken;
  return taken;
}

TEST(RateLimiterErrors, FixedTexts) {
  EXPECT_EQ(ratelimit::ErrRateLimited().Text(), "rate limited");
  EXPECT_EQ(ratelimit::ErrInvalidSize().Text(), "limit must be greater than zero");
  EXPECT_EQ(ratelimit::ErrInvalidLimit().Text(), "invalid limit");
}

TEST(RateLimiterCreate, RejectsBadValuesSizeFirst) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds interval;
    int64_t size;
    const char* want;
  };
  const Case cases[] = {
      {"zero size", 1s, 0, "limit must be greater than zero"},
      {"negative size", 1s, -1, "limit must be greater than zero"},
      {"lowest size", 1s, INT64_MIN, "limit must be greater than zero"},
      {"both bad, size wins", 0s, 0, "limit must be greater than zero"},
      {"both negative, size wins", -1s, -5, "limit must be greater than zero"},
      {"zero interval", 0s, 1, "invalid limit"},
      {"negative interval", -1ns, 100, "invalid limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = RateLimiter::Create(c.interval, c.size, std::make_unique<SilentTicker>());
    ASSERT_FALSE(got.Ok());
    EXPECT_EQ(got.Error().Text(), c.want);
    // The default tick source gives the same answers.
    auto plain = RateLimiter::Create(c.interval, c.size);
    ASSERT_FALSE(plain.Ok());
    EXPECT_EQ(plain.Error().Text(), c.want);
  }
}

TEST(RateLimiterCreate, StartsWithAFullBucket) {
  struct Case {
    std::chrono::nanoseconds interval;
    int64_t size;
  };
  const Case cases[] = {{1ns, 1}, {1s, 3}, {1s, 100}, {1h, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    auto got = RateLimiter::Create(c.interval, c.size, std::make_unique<SilentTicker>());
    ASSERT_TRUE(got.Ok()) << got.Error().Text();
    RateLimiter& limiter = **got;
    EXPECT_EQ(limiter.Capacity(), c.size);
    EXPECT_EQ(limiter.Interval(), c.interval);
    EXPECT_EQ(limiter.Available(), c.size);
    for (int64_t i = 0; i < c.size; ++i) {
      ASSERT_TRUE(limiter.Get().Ok()) << "token " << i;
    }
    auto status = limiter.Get();
    ASSERT_FALSE(status.Ok());
    EXPECT_EQ(status.Error().Text(), "rate limited");
    EXPECT_EQ(limiter.Available(), 0);
  }
}

TEST(RateLimiterCreate, HugeSizeCostsNothing) {
  auto got = RateLimiter::Create(1s, INT64_MAX, std::make_unique<SilentTicker>());
  ASSERT_TRUE(got.Ok());
  EXPECT_TRUE((*got)->Get().Ok());
  EXPECT_EQ((*got)->Available(), INT64_MAX - 1);
}

// With no tick ever coming, an empty bucket answers every Get at once; a Get
// that waited for a token would never return here.
TEST(RateLimiterGet, NeverWaits) {
  auto got = RateLimiter::Create(1h, 2, std::make_unique<SilentTicker>());
  ASSERT_TRUE(got.Ok());
  RateLimiter& limiter = **got;
  EXPECT_EQ(Drain(limiter), 2);
  for (int i = 0; i < 1000; ++i) {
    auto status = limiter.Get();
    ASSERT_FALSE(status.Ok());
    ASSERT_EQ(status.Error(), ratelimit::ErrRateLimited());
  }
}

TEST(RateLimiterRefill, OneTokenPerTick) {
  auto m = MakeManual(3);
  ASSERT_TRUE(m.limiter);
  EXPECT_EQ(Drain(*m.limiter), 3);

  m.ticker->Tick();
  EXPECT_EQ(m.limiter->Available(), 1);
  EXPECT_TRUE(m.limiter->Get().Ok());
  EXPECT_FALSE(m.limiter->Get().Ok());

  m.ticker->Tick();
  m.ticker->Tick();
  EXPECT_EQ(m.limiter->Available(), 2);
  EXPECT_EQ(Drain(*m.limiter), 2);
}

TEST(RateLimiterRefill, StopsAtCapacity) {
  struct Case {
    int64_t size;
    int taken;
    int ticks;
    int64_t want;
  };
  const Case cases[] = {
      {1, 1, 1, 1},     // size 1: one tick refills it
      {1, 1, 10, 1},    // a long quiet spell adds nothing beyond the capacity
      {5, 5, 6, 5},     // more ticks than the size: exactly full
      {5, 2, 1, 4},     // partly drained
      {5, 0, 3, 5},     // ticks on a full bucket add nothing
      {100, 100, 99, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " ticks " << c.ticks);
    auto m = MakeManual(c.size);
    ASSERT_TRUE(m.limiter);
    for (int i = 0; i < c.taken; ++i) ASSERT_TRUE(m.limiter->Get().Ok());
    for (int i = 0; i < c.ticks; ++i) m.ticker->Tick();
    EXPECT_EQ(m.limiter->Available(), c.want);
    EXPECT_EQ(Drain(*m.limiter), c.want);
  }
}

// Many request threads against one bucket: exactly the tokens that exist are
// handed out, never one more.
TEST(RateLimiterConcurrency, NoTokenHandedOutTwice) {
  constexpr int64_t kSize = 1000;
  constexpr int kThreads = 8;
  constexpr int kAttempts = 500;
  auto m = MakeManual(kSize);
  ASSERT_TRUE(m.limiter);

  std::atomic<int64_t> passed{0};
  auto hammer = [&] {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kAttempts; ++i) {
          if (m.limiter->Get().Ok()) passed.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  };

  hammer();
  EXPECT_EQ(passed.load(), kSize);
  EXPECT_EQ(m.limiter->Available(), 0);

  // Now with the refill task adding tokens at the same time. The bucket
  // cannot fill up with only 200 ticks, so every tick adds exactly one.
  passed = 0;
  constexpr int kTicks = 200;
  {
    std::jthread ticks([&] {
      for (int i = 0; i < kTicks; ++i) m.ticker->Tick();
    });
    hammer();
  }
  EXPECT_EQ(passed.load() + m.limiter->Available(), kTicks);
  EXPECT_LE(m.limiter->Available(), kSize);
}

TEST(Ticker, PeriodicTicks) {
  auto ticker = std::make_unique<ratelimit::PeriodicTicker>(1ms);
  std::stop_source source;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ticker->Wait(source.get_token()));
}

TEST(Ticker, StopEndsTheWait) {
  auto ticker = std::make_unique<ratelimit::PeriodicTicker>(1h);
  std::stop_source source;
  source.request_stop();
  EXPECT_FALSE(ticker->Wait(source.get_token()));

  // A stop from another thread wakes a waiter that would otherwise wait an
  // hour.
  std::stop_source later;
  std::jthread stopper([&] { later.request_stop(); });
  EXPECT_FALSE(ticker->Wait(later.get_token()));
}

// Destroying a limiter stops its refill task even though the next tick is an
// hour away.
TEST(RateLimiter, DestructionStopsTheRefillTask) {
  auto got = RateLimiter::Create(1h, 10);
  ASSERT_TRUE(got.Ok());
  std::weak_ptr<RateLimiter> weak = *got;
  got = ratelimit::ErrInvalidLimit();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
