#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace utils {

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit ("ns", "us", "µs", "ms", "s", "m", "h"), such as 300ms,
// -1.5h or 2h45m; "0" alone is allowed. Errors: `time: invalid duration "x"`,
// `time: missing unit in duration "x"`, `time: unknown unit "u" in duration
// "x"`.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

// The duration text of log messages: 3.25s, 1m2.5s, 1h0m5s, 253.1ms, 12.5µs,
// 950ns, 0s.
std::string DurationText(std::chrono::nanoseconds d);

}  // namespace utils
