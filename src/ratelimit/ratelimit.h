#pragma once

// A process-wide token bucket. Get takes a token or fails at once; it never
// waits. A background task adds one token per tick until the bucket is full
// again, so a burst of up to the bucket's size passes at once and after that
// requests pass at one per interval on average.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>

#include "utils/error.h"

namespace ratelimit {

// No token was available.
const utils::Error& ErrRateLimited();
// The size given was zero or negative.
const utils::Error& ErrInvalidSize();
// The interval given was zero or negative.
const utils::Error& ErrInvalidLimit();

// A periodic tick source. Wait blocks until the next tick and returns true,
// or returns false once `stop` is requested.
class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual bool Wait(std::stop_token stop) = 0;
};

// Ticks every `period` on the steady clock, the first one `period` after
// creation. Like any ticker it drops ticks a slow reader missed rather than
// delivering a burst of them later.
std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period);

class RateLimiter {
 public:
  // Use NewRateLimiter; this starts the refill task on `ticker`.
  RateLimiter(std::chrono::nanoseconds interval, int64_t size, std::unique_ptr<Ticker> ticker);
  ~RateLimiter();

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes a token and succeeds, or fails with ErrRateLimited() at once.
  utils::Status Get();

  int64_t Available() const { return tokens.load(std::memory_order_acquire); }
  int64_t Capacity() const { return capacity_; }
  std::chrono::nanoseconds Interval() const { return limit; }

 private:
  // Adds one token unless the bucket is full.
  void addToken();
  void startRefreshTokens(std::stop_token stop);

  // The bucket is a counter: a token carries no data, and a counter lets a
  // bucket of any size cost the same.
  std::atomic<int64_t> tokens;
  const int64_t capacity_;
  const std::chrono::nanoseconds limit;
  std::unique_ptr<Ticker> ticker;
  // Last, so it stops before the members it reads are destroyed.
  std::jthread refill_;
};

// Checks the size first, then the interval; on success the bucket is full and
// the refill task runs until the limiter is destroyed.
utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                           int64_t size);

// The same with a tick source of the caller's (tests drive the refill with
// it). A null ticker gets the periodic one.
utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                           int64_t size,
                                                           std::unique_ptr<Ticker> ticker);

}  // namespace ratelimit
