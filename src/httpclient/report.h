#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace httpclient {

// The client reports its failed attempts on standard error by itself, apart
// from the program's logger, so that they show even before logging is set up.
enum class ReportLevel { kWarn, kError };

// Receives one finished report line, without the line end.
using ReportWriter = std::function<void(std::string_view line)>;

// The tag that follows the level word in every report line.
inline constexpr std::string_view kReportTag = "HTTPCLIENT";

// "2006/01/02 15:04:05.000000 WARN HTTPCLIENT <text>", in local time.
std::string FormatReportLine(ReportLevel level, std::string_view text,
                             std::chrono::system_clock::time_point when);

// Writes the line and a line end to standard error in one write, so lines of
// concurrent requests never interleave.
void WriteReportToStderr(std::string_view line);

}  // namespace httpclient
