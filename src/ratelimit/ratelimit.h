#pragma once

// A process-wide token bucket. Get takes a token or fails at once; it never
// waits. A background task adds one token per tick until the bucket is full
// again, so a burst of up to the bucket's size passes at once and after that
// requests pass at one per interval on average.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
class PeriodicTicker : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::nanoseconds period);

  bool Wait(std::stop_token stop) override;

 private:
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

class RateLimiter {
 public:
  // Use Create; this starts the refill task on `ticker`.
  RateLimiter(std::chrono::nanoseconds interval, int64_t size, std::unique_ptr<Ticker> ticker);
  ~RateLimiter();

  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Checks the size first, then the interval; on success the bucket is full
  // and the refill task runs until the limiter is destroyed. `ticker` is a
  // tick source of the caller's (tests drive the refill with it); a null
  // one gets the periodic one.
  static utils::Result<std::shared_ptr<RateLimiter>> Create(
      std::chrono::nanoseconds interval, int64_t size, std::unique_ptr<Ticker> ticker = nullptr);

  // Takes a token and succeeds, or fails with ErrRateLimited() at once.
  utils::Status Get();

  int64_t Available() const { return tokens_.load(std::memory_order_acquire); }
  int64_t Capacity() const { return capacity_; }
  std::chrono::nanoseconds Interval() const { return limit_; }

 private:
  // Adds one token unless the bucket is full.
  void AddToken();
  void StartRefreshTokens(std::stop_token stop);

  // The bucket is a counter: a token carries no data, and a counter lets a
  // bucket of any size cost the same.
  std::atomic<int64_t> tokens_;
  const int64_t capacity_;
  const std::chrono::nanoseconds limit_;
  std::unique_ptr<Ticker> ticker_;
  // Last, so it stops before the members it reads are destroyed.
  std::jthread refill_;
};

}  // namespace ratelimit
