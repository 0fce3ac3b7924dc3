#pragma once

// A tick source a test drives by hand, for the rate limiter's refill task.

#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "ratelimit/ratelimit.h"

namespace ratelimit::testing {

// Tick returns only after the refill task has handled the tick and come back
// for the next one, so a test can look at the bucket right after it without
// sleeping.
class ManualTicker : public Ticker {
 public:
  bool Wait(std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    bool ticked = cv_.wait(lock, stop, [this] { return pending_ > 0; });
    --waiting_;
    if (!ticked) return false;
    --pending_;
    return true;
  }

  void Tick() {
    std::unique_lock<std::mutex> lock(mu_);
    ++pending_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return pending_ == 0 && waiting_ > 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int pending_ = 0;
  int waiting_ = 0;
};

// A tick source that never ticks.
class SilentTicker : public Ticker {
 public:
  bool Wait(std::stop_token stop) override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, stop, [] { return false; });
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
};

}  // namespace ratelimit::testing
