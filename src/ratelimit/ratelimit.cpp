#include "ratelimit/ratelimit.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace ratelimit {

const utils::Error& ErrRateLimited() {
  static const utils::Error err("rate limited");
  return err;
}

const utils::Error& ErrInvalidSize() {
  static const utils::Error err("limit must be greater than zero");
  return err;
}

const utils::Error& ErrInvalidLimit() {
  static const utils::Error err("invalid limit");
  return err;
}

namespace {

class PeriodicTicker : public Ticker {
 public:
  explicit PeriodicTicker(std::chrono::nanoseconds period)
      : period_(period), next_(std::chrono::steady_clock::now() + period) {}

  bool Wait(std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    // Nothing ever notifies the variable; only a stop request wakes it early.
    cv_.wait_until(lock, stop, next_, [] { return false; });
    if (stop.stop_requested()) return false;
    next_ += period_;
    auto now = std::chrono::steady_clock::now();
    if (next_ <= now) {
      // The reader fell behind: skip the ticks it missed, keep the phase.
      auto behind = (now - next_) / period_ + 1;
      next_ += behind * period_;
    }
    return true;
  }

 private:
  const std::chrono::nanoseconds period_;
  std::chrono::steady_clock::time_point next_;
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace

std::unique_ptr<Ticker> NewTicker(std::chrono::nanoseconds period) {
  return std::make_unique<PeriodicTicker>(period);
}

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, int64_t size,
                         std::unique_ptr<Ticker> t)
    : tokens(size),
      capacity_(size),
      limit(interval),
      ticker(std::move(t)),
      refill_([this](std::stop_token stop) { startRefreshTokens(stop); }) {}

// The jthread member requests a stop and joins; the ticker wakes on the stop.
RateLimiter::~RateLimiter() = default;

utils::Status RateLimiter::Get() {
  int64_t n = tokens.load(std::memory_order_acquire);
  while (n > 0) {
    if (tokens.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return {};
    }
  }
  return ErrRateLimited();
}

void RateLimiter::addToken() {
  int64_t n = tokens.load(std::memory_order_acquire);
  while (n < capacity_) {
    if (tokens.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return;
    }
  }
}

void RateLimiter::startRefreshTokens(std::stop_token stop) {
  while (ticker->Wait(stop)) addToken();
}

utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                           int64_t size) {
  return NewRateLimiter(interval, size, nullptr);
}

utils::Result<std::shared_ptr<RateLimiter>> NewRateLimiter(std::chrono::nanoseconds interval,
                                                           int64_t size,
                                                           std::unique_ptr<Ticker> ticker) {
  // The size is checked first: with both values bad, this is the error.
  if (size <= 0) return ErrInvalidSize();
  if (interval <= std::chrono::nanoseconds::zero()) return ErrInvalidLimit();
  if (!ticker) ticker = NewTicker(interval);
  return std::make_shared<RateLimiter>(interval, size, std::move(ticker));
}

}  // namespace ratelimit
