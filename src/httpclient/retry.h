#pragma once

#include <chrono>
#include <optional>
#include <string_view>
#include <cstdint>
#include <functional>

namespace httpclient {

// Gives a uniformly random integer in [0, bound); bound is at least 1.
using RandomBelow = std::function<std::int64_t(std::int64_t bound)>;

// The wait after the failed attempt number `failed_attempt` (counted from 0):
// half of min(2 s, 100 ms * 2^n), plus a random part below that half, and
// never less than 100 ms. The jitter keeps many clients that failed together
// from coming back in lockstep.
std::chrono::nanoseconds RetryWait(int failed_attempt,
                                   const RandomBelow& random_below);

// The wait a Retry-After header asks for: delta-seconds, or an HTTP date
// (less `now`, at least 0). None when it is neither, or over a day.
std::optional<std::chrono::nanoseconds> ParseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

// RetryWait with a per-thread pseudo-random source.
std::chrono::nanoseconds RetryWait(int failed_attempt);

}  // namespace httpclient
