#pragma once

// Dates as status pages write them.

#include <optional>
#include <string_view>

namespace utils {

// Unix seconds of an RFC 3339 date-time ("2026-12-16T19:40:05.123+01:00"):
// a four-digit year, 'T' (or 't' or a space) between date and time, an
// optional fraction of any length, and 'Z' or a numeric offset. Nothing
// when the text is not one, or names a day or time that does not exist.
std::optional<double> ParseRFC3339(std::string_view text);

}  // namespace utils
