#pragma once

#include <chrono>
#include <cstdint>

namespace ratelimit {

// Registers --rate_limit_interval, --rate_limit_size and --use_ratelimit.
void RegisterOptions();

std::chrono::nanoseconds IntervalOption();
int64_t SizeOption();
bool UseRatelimitOption();

}  // namespace ratelimit
