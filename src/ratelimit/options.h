#pragma once

#include <chrono>
#include <cstdint>

namespace ratelimit {

// The request limit as the command line sets it: off unless asked for.
struct Options {
  bool enabled = false;
  // One token comes back per interval.
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  // The bucket's size: the burst allowed.
  int64_t size = 100;
};

}  // namespace ratelimit
