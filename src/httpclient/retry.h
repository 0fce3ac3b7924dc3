#pragma once

#include <chrono>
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

// RetryWait with a per-thread pseudo-random source.
std::chrono::nanoseconds RetryWait(int failed_attempt);

}  // namespace httpclient
