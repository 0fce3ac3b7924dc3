/*
 * Implements the printf-like formatting declared in the header. FormatV walks the format once,
 * copying literal bytes and taking one argument per verb in order. Each FormatArg renders itself
 * through Text, which hands floats, times and durations to the helpers here. A verb that does not
 * fit its argument never stops formatting; it leaves a marker such as %!d(MISSING) or %!(EXTRA
 * ...) that names the kind through KindName. WrappedArgIndex counts arguments by the same rule as
 * FormatV, and JoinParts serves Sprint.
 */
#include "utils/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "utils/duration.h"
#include "utils/quote.h"

namespace utils {
namespace {

// Shortest round-trip digits of a double in the %v form: plain decimal
// unless the exponent is below -4 or at least 21.
std::string FloatText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Scientific form gives the shortest round-trip digits, and its exponent decides the layout:
  // 1234.5 becomes 1.2345e+03, exponent 3, so the fixed form follows.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 21) {
    std::string mant = sci.substr(0, epos);
    char ebuf[16];
    // The exponent gets a sign and at least two digits: 1e-5 prints as 1e-05 and 1e21 as 1e+21.
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return mant + ebuf;
  }
  res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

std::string TimeText(int64_t ns_since_epoch) {
  using namespace std::chrono;
  time_t secs = static_cast<time_t>(ns_since_epoch / 1000000000);
  int64_t frac = ns_since_epoch % 1000000000;
  // Floors toward negative infinity so the fraction is never negative: -1 ns gives secs -1 and
  // frac 999999999.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  // tm_gmtoff is seconds east of UTC: 19800 prints as +0530, followed by the local zone
  // abbreviation.
  long off = tm.tm_gmtoff;
  char zone[32];
  std::snprintf(zone, sizeof zone, " %c%02ld%02ld %s", off < 0 ? '-' : '+',
                std::labs(off) / 3600, (std::labs(off) % 3600) / 60,
                tm.tm_zone ? tm.tm_zone : "");
  return out + zone;
}

std::string KindName(const FormatArg& a) {
  switch (a.ArgKind()) {
    case FormatArg::Kind::kText:
      return "string";
    case FormatArg::Kind::kError:
      return "error";
    case FormatArg::Kind::kInt:
      return "int";
    case FormatArg::Kind::kUint:
      return "uint";
    case FormatArg::Kind::kFloat:
      return "float64";
    case FormatArg::Kind::kBool:
      return "bool";
    case FormatArg::Kind::kDuration:
      return "time.Duration";
    case FormatArg::Kind::kTime:
      return "time.Time";
  }
  return "?";
}

}  // namespace

std::string FormatArg::Text() const {
  switch (kind_) {
    case Kind::kText:
    case Kind::kError:
      return text_;
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kUint:
      return std::to_string(u_);
    case Kind::kFloat:
      return FloatText(d_);
    case Kind::kBool:
      return i_ ? "true" : "false";
    case Kind::kDuration:
      return DurationText(std::chrono::nanoseconds(i_));
    case Kind::kTime:
      return TimeText(i_);
  }
  return {};
}

std::string FormatV(std::string_view format, const std::vector<FormatArg>& args) {
  // Pieces are appended one by one: `"literal" + std::string&&` inlines into a
  // false -Wrestrict report from GCC 12 at -O3.
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // A lone % at the very end writes %!(NOVERB) and ends the loop.
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Only the one character after % is read, so flags and widths are not verbs: %5d with 3 gives
    // %!5(int=3)d.
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    // Every verb but %% takes the next argument, even an unknown one; WrappedArgIndex counts by
    // this same rule.
    const FormatArg& a = args[next++];
    switch (verb) {
      case 's':
      case 'v':
      case 'w':
        out += a.Text();
        break;
      case 'd':
        // A duration prints as its nanosecond count, so 1.5 s gives 1500000000; other kinds give a
        // marker such as %!d(float64=1.5).
        if (a.ArgKind() == FormatArg::Kind::kInt || a.ArgKind() == FormatArg::Kind::kUint ||
            a.ArgKind() == FormatArg::Kind::kDuration) {
          out +=
              a.ArgKind() == FormatArg::Kind::kUint ? std::to_string(a.u_) : std::to_string(a.i_);
        } else {
          out += "%!d(";
          out += KindName(a);
          out.push_back('=');
          out += a.Text();
          out.push_back(')');
        }
        break;
      case 'q':
        out += Quote(a.Text());
        break;
      default:
        out += "%!";
        out.push_back(verb);
        out.push_back('(');
        out += KindName(a);
        out.push_back('=');
        out += a.Text();
        out.push_back(')');
    }
  }
  // Unused arguments are listed at the end, for example %!(EXTRA int=1, string=x).
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += KindName(args[k]);
      out.push_back('=');
      out += args[k].Text();
    }
    out += ")";
  }
  return out;
}

size_t WrappedArgIndex(std::string_view format) {
  size_t next = 0;
  // The bound skips a trailing lone %, which FormatV also leaves without an argument.
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    const char verb = format[++i];
    if (verb == '%') continue;
    // Only the first %w counts: "%d %w" gives 1.
    if (verb == 'w') return next;
    ++next;
  }
  return std::string_view::npos;
}

std::string JoinParts(const std::vector<FormatArg>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Errors count as non-text here, so Sprint(1, 2) gives "1 2" while Sprint("a", 1) gives "a1".
    if (i > 0 && !parts[i].IsText() && !parts[i - 1].IsText()) out.push_back(' ');
    out += parts[i].Text();
  }
  return out;
}

}  // namespace utils
