/*
 * Computes how long to wait before a retry, either as exponential backoff with jitter or as the
 * delay a Retry-After header asks for.
 */
#include "httpclient/retry.h"

#include <curl/curl.h>

#include <algorithm>
#include <random>
#include <string>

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
  // Attempt 0 gives 100 ms, half 50 ms and 50..99 ms, which the 100 ms floor lifts to 100 ms;
  // attempt 2 gives 400 ms and 200..399 ms; attempt 5 and above give the 2 s cap and 1..2 s.
  const std::chrono::nanoseconds capped =
      std::min<std::chrono::nanoseconds>(kMaxWait, kBaseWait * (1LL << n));
  const std::int64_t half = capped.count() / 2;
  std::int64_t jitter = half > 0 ? random_below(half) : 0;
  // The clamp keeps the sum within [half, 2*half) even if random_below returns a value out of
  // range.
  jitter =
      std::clamp<std::int64_t>(jitter, 0, std::max<std::int64_t>(half - 1, 0));
  return std::max(kMinWait, std::chrono::nanoseconds(half + jitter));
}

std::chrono::nanoseconds RetryWait(int failed_attempt) {
  // Seeded once per thread from random_device, so threads share no generator and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return RetryWait(failed_attempt, [](std::int64_t bound) {
    return std::uniform_int_distribution<std::int64_t>(0, bound - 1)(rng);
  });
}

}  // namespace httpclient

namespace httpclient {

std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  constexpr std::int64_t kDay = 86400;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // At most six digits (999999) keeps the sum from overflowing; anything above 86400 seconds is
    // refused.
    if (value.size() > 6) return std::nullopt;
    std::int64_t seconds = 0;
    for (char c : value) seconds = seconds * 10 + (c - '0');
    if (seconds > kDay) return std::nullopt;
    return std::chrono::seconds(seconds);
  }
  // Any other text is tried as a date through curl_getdate, up to 64 characters; a date already
  // past gives a wait of 0.
  if (value.size() > 64) return std::nullopt;
  const std::string text(value);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return std::nullopt;
  const auto when = std::chrono::system_clock::from_time_t(at);
  if (when <= now) return std::chrono::nanoseconds(0);
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(when - now);
  if (wait > std::chrono::seconds(kDay)) return std::nullopt;
  return wait;
}

}  // namespace httpclient
