#include "httpclient/retry.h"

#include <algorithm>
#include <random>

namespace httpclient {

namespace {
constexpr std::chrono::nanoseconds kBaseWait = std::chrono::milliseconds(100);
constexpr std::chrono::nanoseconds kMaxWait = std::chrono::seconds(2);
constexpr std::chrono::nanoseconds kMinWait = std::chrono::milliseconds(100);
}  // namespace

std::chrono::nanoseconds RetryWait(int failed_attempt,
                                   const RandomBelow& random_below) {
  // 100 ms * 2^5 already passes the 2 s cap; stopping the doubling there
  // keeps large attempt numbers from overflowing.
  const int n = std::clamp(failed_attempt, 0, 5);
  const std::chrono::nanoseconds capped =
      std::min<std::chrono::nanoseconds>(kMaxWait, kBaseWait * (1LL << n));
  const std::int64_t half = capped.count() / 2;
  std::int64_t jitter = half > 0 ? random_below(half) : 0;
  jitter =
      std::clamp<std::int64_t>(jitter, 0, std::max<std::int64_t>(half - 1, 0));
  return std::max(kMinWait, std::chrono::nanoseconds(half + jitter));
}

std::chrono::nanoseconds RetryWait(int failed_attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return RetryWait(failed_attempt, [](std::int64_t bound) {
    return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(rng);
  });
}

}  // namespace httpclient
