/*
 * Parses a byte size written as a decimal number, with optional thousands commas, followed by a
 * unit. The lowercased unit is looked up in a table of decimal and binary multipliers, and the
 * product is truncated to a whole number of bytes.
 */
#include "utils/bytesize.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "utils/ascii.h"
#include "utils/format.h"

namespace utils {
namespace {

struct Unit {
  const char* name;
  double multiplier;
};

constexpr double kP2_10 = 1024.0;
// Decimal units are powers of 1000 and the "i" units powers of 1024; the empty name means plain
// bytes, so "512" is 512.
const Unit kUnits[] = {
    {"", 1},
    {"b", 1},
    {"k", 1e3},
    {"kb", 1e3},
    {"ki", kP2_10},
    {"kib", kP2_10},
    {"m", 1e6},
    {"mb", 1e6},
    {"mi", kP2_10 * kP2_10},
    {"mib", kP2_10 * kP2_10},
    {"g", 1e9},
    {"gb", 1e9},
    {"gi", kP2_10 * kP2_10 * kP2_10},
    {"gib", kP2_10 * kP2_10 * kP2_10},
    {"t", 1e12},
    {"tb", 1e12},
    {"ti", 1099511627776.0},
    {"tib", 1099511627776.0},
    {"p", 1e15},
    {"pb", 1e15},
    {"pi", 1125899906842624.0},
    {"pib", 1125899906842624.0},
    {"e", 1e18},
    {"eb", 1e18},
    {"ei", 1152921504606846976.0},
    {"eib", 1152921504606846976.0},
};

// Digits with at most one decimal point and at least one digit.
bool ParseDecimal(const std::string& s, double* out) {
  // Only digits and dots reach here, so any character that is not a dot counts as a digit; "" and
  // "." fail because they have no digit.
  bool digit = false;
  int dots = 0;
  for (char c : s) {
    if (c == '.') {
      ++dots;
    } else {
      digit = true;
    }
  }
  if (!digit || dots > 1) return false;
  *out = std::strtod(s.c_str(), nullptr);
  return true;
}

}  // namespace

Result<uint64_t> ParseByteSize(std::string_view s) {
  size_t i = 0;
  // The number ends at the first character that is not a digit, dot or comma, and commas are then
  // dropped, so "1,024 kb" reads as 1024 with unit "kb", giving 1,024,000 bytes.
  while (i < s.size() && (IsAsciiDigit(s[i]) || s[i] == '.' || s[i] == ',')) {
    ++i;
  }
  std::string number;
  for (char c : s.substr(0, i)) {
    if (c != ',') number.push_back(c);
  }
  double value = 0;
  if (!ParseDecimal(number, &value)) {
    return Error("strconv.ParseFloat: parsing " + Quote(number) + ": invalid syntax");
  }
  std::string_view rest = s.substr(i);
  while (!rest.empty() && IsAsciiSpace(rest.front())) rest.remove_prefix(1);
  while (!rest.empty() && IsAsciiSpace(rest.back())) rest.remove_suffix(1);
  const std::string unit = ToLowerAscii(rest);
  for (const Unit& u : kUnits) {
    if (unit == u.name) {
      double bytes = value * u.multiplier;
      // 2^64 is the first value a uint64 cannot hold.
      if (!(bytes < 18446744073709551616.0)) {
        return Error(Sprintf("too large: %v", std::string(s)));
      }
      // The fraction is cut off, so "1.5b" gives 1.
      return static_cast<uint64_t>(bytes);
    }
  }
  return Error(Sprintf("unhandled size name: %v", unit));
}

}  // namespace utils
