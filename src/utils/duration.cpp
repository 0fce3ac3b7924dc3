/*
 * Converts between duration text and nanoseconds. ParseDuration reads number-and-unit pairs and
 * scales each to nanoseconds. It adds each to an unsigned total that may reach 2^63, so the most
 * negative duration is still accepted, and applies the sign at the end. DurationText goes the
 * other way: below one second it writes a single ns, µs or ms figure, and above it an h, m and s
 * form, with Frac supplying the fractional digits.
 */
#include "utils/duration.h"

#include <cstdint>
#include <limits>

#include "utils/ascii.h"
#include "utils/format.h"

namespace utils {
namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;
constexpr uint64_t kMin = 60 * kS;
constexpr uint64_t kHour = 60 * kMin;

// Maps unit text to nanoseconds per unit; any other text gives false, which the caller turns into
// an unknown-unit error.
bool UnitOf(std::string_view u, uint64_t* unit) {
  if (u == "ns") *unit = kNs;
  else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") *unit = kUs;
  else if (u == "ms") *unit = kMs;
  else if (u == "s") *unit = kS;
  else if (u == "m") *unit = kMin;
  else if (u == "h") *unit = kHour;
  else return false;
  return true;
}

// Writes v / 10^prec with its fraction, trailing zeros dropped.
std::string Frac(uint64_t v, int prec, uint64_t* rest) {
  std::string digits;
  bool print = false;
  // Takes prec digits from the low end and drops them until the first non-zero one: 12500 with
  // prec 3 yields ".5" and rest 12, which is written as 12.5µs.
  for (int i = 0; i < prec; ++i) {
    int d = static_cast<int>(v % 10);
    print = print || d != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + d));
    v /= 10;
  }
  *rest = v;
  return print ? "." + digits : "";
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string orig(s);
  auto invalid = [&] { return Error("time: invalid duration " + Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero may omit the unit; a lone sign leaves nothing and is invalid.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsAsciiDigit(s[0]))) return invalid();
    // Whole part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsAsciiDigit(s[i]); ++i) {
      // Checked before multiplying so that v * 10 + 9 cannot wrap; the next check then bounds v by
      // 2^63.
      if (v > (std::numeric_limits<uint64_t>::max() / 2 - 9) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > (uint64_t{1} << 63)) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits are dropped.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsAsciiDigit(s[j]); ++j) {
        if (overflow) continue;
        // Fraction digits beyond this range are consumed but ignored.
        if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !IsAsciiDigit(s[u])) ++u;
    if (u == 0) return Error("time: missing unit in duration " + Quote(orig));
    std::string_view unit_text = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (!UnitOf(unit_text, &unit)) {
      return Error("time: unknown unit " + Quote(std::string(unit_text)) +
                   " in duration " + Quote(orig));
    }
    if (v > (uint64_t{1} << 63) / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double: "1.5h" has v 1, f 5 and scale 10, giving 3600e9 + 5 *
      // 360e9 = 5400e9 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > (uint64_t{1} << 63)) return invalid();
    }
    total += v;
    if (total > (uint64_t{1} << 63)) return invalid();
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  // A positive total of exactly 2^63 passes the loop's checks but exceeds int64, so only a
  // negative duration can reach it.
  if (total > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return invalid();
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // The magnitude is taken in unsigned arithmetic so that the most negative value does not
  // overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < kS) {
    uint64_t rest = 0;
    std::string frac;
    std::string unit;
    if (u < kUs) {
      out = std::to_string(u) + "ns";
    } else if (u < kMs) {
      frac = Frac(u, 3, &rest);
      out = std::to_string(rest) + frac + "\xC2\xB5s";
    } else {
      frac = Frac(u, 6, &rest);
      out = std::to_string(rest) + frac + "ms";
    }
  } else {
    uint64_t secs = 0;
    std::string frac = Frac(u, 9, &secs);
    out = std::to_string(secs % 60) + frac + "s";
    // Minutes are written whenever there are hours: 3725.5 seconds becomes 1h2m5.5s, and 3605
    // seconds becomes 1h0m5s.
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace utils
