#include "httpclient/report.h"

#include "utils/quote.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace httpclient {

std::string FormatReportLine(ReportLevel level, std::string_view text,
                             std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto since_epoch = when.time_since_epoch();
  const auto secs = duration_cast<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  if (micros < 0) {  // a time before the epoch still prints a valid fraction
    micros += 1000000;
    --t;
  }
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d.%06lld ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
  std::string line = stamp;
  line += level == ReportLevel::kWarn ? "WARN " : "ERROR ";
  line += kReportTag;
  line += ' ';
  // A report names URLs and errors from outside: keep it one line.
  line += utils::EscapeControls(text);
  return line;
}

void WriteReportToStderr(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failing standard error
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace httpclient
