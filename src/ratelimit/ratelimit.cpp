#include "ratelimit/ratelimit.h"

#include <utility>

namespace ratelimit {

const utils::Error& ErrRateLimited() {
  static const utils::Error kErr("rate limited");
  return kErr;
}

const utils::Error& ErrInvalidSize() {
  static const utils::Error kErr("limit must be greater than zero");
  return kErr;
}

const utils::Error& ErrInvalidLimit() {
  static const utils::Error kErr("invalid limit");
  return kErr;
}

PeriodicTicker::PeriodicTicker(std::chrono::nanoseconds period)
    : period_(period), next_(std::chrono::steady_clock::now() + period) {}

bool PeriodicTicker::Wait(std::stop_token stop) {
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

RateLimiter::RateLimiter(std::chrono::nanoseconds interval, int64_t size, std::unique_ptr<Ticker> t)
    : tokens_(size),
      capacity_(size),
      limit_(interval),
      ticker_(std::move(t)),
      refill_([this](std::stop_token stop) { StartRefreshTokens(stop); }) {}

// The jthread member requests a stop and joins; the ticker wakes on the stop.
RateLimiter::~RateLimiter() = default;

utils::Status RateLimiter::Get() {
  int64_t n = tokens_.load(std::memory_order_acquire);
  while (n > 0) {
    if (tokens_.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return {};
    }
  }
  return ErrRateLimited();
}

void RateLimiter::AddToken() {
  int64_t n = tokens_.load(std::memory_order_acquire);
  while (n < capacity_) {
    if (tokens_.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel,
                                      std::memory_order_acquire)) {
      return;
    }
  }
}

void RateLimiter::StartRefreshTokens(std::stop_token stop) {
  while (ticker_->Wait(stop)) AddToken();
}

utils::Result<std::shared_ptr<RateLimiter>> RateLimiter::Create(std::chrono::nanoseconds interval,
                                                                int64_t size,
                                                                std::unique_ptr<Ticker> ticker) {
  // The size is checked first: with both values bad, this is the error.
  if (size <= 0) return ErrInvalidSize();
  if (interval <= std::chrono::nanoseconds::zero()) return ErrInvalidLimit();
  if (!ticker) ticker = std::make_unique<PeriodicTicker>(interval);
  return std::make_shared<RateLimiter>(interval, size, std::move(ticker));
}

}  // namespace ratelimit
