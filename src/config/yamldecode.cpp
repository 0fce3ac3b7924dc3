/*
 * Resolves plain YAML scalar text the way the configuration file expects, then reads nodes into
 * typed fields. Plain scalars are classified by their spelling (null words, decimal, 0x or 0o
 * integers, floats with .inf and .nan, booleans), while quoted ones stay text. Each Decoder reader
 * sets zero on null and accepts the forms its type allows. Anything else adds a type error naming
 * the line and the node's resolved kind, leaves the field unchanged and lets decoding continue.
 */
#include "config/yamldecode.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "utils/duration.h"

namespace config::detail {
namespace {

// A plain (unquoted) scalar takes the type its text resolves to; a quoted
// one is always a text.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// An empty plain scalar resolves to null too, so `key:` with nothing after it zeroes the field.
bool ResolvesNull(const std::string& s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// [-+]?([0-9]+|0x[0-9a-fA-F]+|0o[0-7]+)
bool LooksInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  bool (*ok)(char) = IsDigit;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    ok = IsHex;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    ok = [](char c) { return c >= '0' && c <= '7'; };
    s.remove_prefix(2);
  }
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool LooksFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t whole = 0, frac = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++whole;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++frac;
  }
  // At least one digit is needed on either side of the point: "." fails, "5." and ".5" pass, and a
  // bare "12" passes as well.
  if (whole == 0 && frac == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  // Leftover text such as "1.5s" means it is not a float, so a value like that reaches
  // ParseDuration instead.
  return i == s.size();
}

bool ResolvesBool(const std::string& s, bool* v) {
  static const char* yes[] = {"true", "True", "TRUE"};
  static const char* no[] = {"false", "False", "FALSE"};
  for (const char* w : yes) {
    if (s == w) return *v = true, true;
  }
  for (const char* w : no) {
    if (s == w) return *v = false, true;
  }
  return false;
}

// Decimal, 0x hexadecimal and 0o octal integers, with an optional sign.
bool ResolvesInt(const std::string& s, int64_t* v) {
  if (!LooksInt(s)) return false;
  std::string digits = s;
  bool neg = false;
  if (digits[0] == '-' || digits[0] == '+') {
    neg = digits[0] == '-';
    digits.erase(0, 1);
  }
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'o')) {
    base = digits[1] == 'x' ? 16 : 8;
    digits.erase(0, 2);
  }
  errno = 0;
  char* end = nullptr;
  // strtoull reads only the magnitude, because the sign and base prefix were stripped above:
  // "-0x10" becomes 16 and is then negated.
  unsigned long long u = std::strtoull(digits.c_str(), &end, base);
  if (errno == ERANGE || *end != '\0') return false;
  if (neg) {
    // A negative value may reach one past INT64_MAX: "-9223372036854775808" gives u = 2^63, and 0
    // - u in unsigned arithmetic converts to INT64_MIN.
    if (u > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1) return false;
    *v = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max())) return false;
    *v = static_cast<int64_t>(u);
  }
  return true;
}

bool ResolvesFloat(const std::string& s, double* v) {
  if (LooksFloat(s)) {
    *v = std::strtod(s.c_str(), nullptr);
    return true;
  }
  std::string_view body = s;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) body.remove_prefix(1);
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    *v = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  // Unlike .inf, .nan takes no sign: the whole text is compared, so "-.nan" fails.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    *v = std::nan("");
    return true;
  }
  return false;
}

// A whole number from a float, truncated toward zero, when it fits.
bool Truncated(double d, int64_t* v) {
  if (std::isnan(d)) return false;
  double t = std::trunc(d);
  // The bounds are -2^63 and 2^63, both exact as doubles, and the upper one is exclusive because
  // 2^63 does not fit. For example 3.9 gives 3, -3.9 gives -3, and 1e19 or .inf fails.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return false;
  *v = static_cast<int64_t>(t);
  return true;
}

std::string Describe(const YAML::Node& node) {
  if (node.IsMap()) return "!!map";
  if (node.IsSequence()) return "!!seq";
  std::string tag = "!!str";
  if (node.IsScalar() && IsPlain(node)) {
    int64_t i;
    double d;
    bool b;
    if (ResolvesInt(node.Scalar(), &i))
      tag = "!!int";
    else if (ResolvesFloat(node.Scalar(), &d))
      tag = "!!float";
    else if (ResolvesBool(node.Scalar(), &b))
      tag = "!!bool";
  }
  std::string text = node.IsScalar() ? node.Scalar() : "";
  // Long text is cut to 37 characters plus "...", so the quoted part of a message stays within 40
  // characters.
  if (text.size() > 40) text = text.substr(0, 37) + "...";
  return text.empty() ? tag : tag + " `" + text + "`";
}

}  // namespace

bool Decoder::IsNull(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return true;
  return node.IsScalar() && IsPlain(node) && ResolvesNull(node.Scalar());
}

void Decoder::TypeError(const YAML::Node& node, const std::string& into) {
  errors_.push_back("line " + std::to_string(node.Mark().line + 1) + ": cannot unmarshal " +
                    Describe(node) + " into " + into);
}

void Decoder::Mapping(
    const YAML::Node& node, const std::string& into,
    const std::function<void(const std::string&, const YAML::Node&)>& on_key) {
  // A node that is not a mapping records one error and decodes none of its fields, so they keep
  // their previous values.
  if (!node.IsMap()) {
    TypeError(node, into);
    return;
  }
  for (const auto& pair : node) {
    // Keys that are not scalars can never name a field.
    if (!pair.first.IsScalar()) continue;
    on_key(pair.first.Scalar(), pair.second);
  }
}

void Decoder::Text(const YAML::Node& node, std::string& out) {
  if (IsNull(node)) {
    out.clear();
  } else if (node.IsScalar()) {
    // Any scalar is accepted as text, so plain 8080 or true is stored as its literal spelling.
    out = node.Scalar();
  } else {
    TypeError(node, "string");
  }
}

void Decoder::Int(const YAML::Node& node, int64_t& out) {
  if (IsNull(node)) {
    out = 0;
    return;
  }
  if (node.IsScalar() && IsPlain(node)) {
    int64_t i;
    double d;
    if (ResolvesInt(node.Scalar(), &i)) {
      out = i;
      return;
    }
    // A float is truncated, so "2.9" stores 2. Out-of-range values and .nan fail Truncated and
    // become type errors.
    if (ResolvesFloat(node.Scalar(), &d) && Truncated(d, &i)) {
      out = i;
      return;
    }
  }
  TypeError(node, "int64");
}

void Decoder::Duration(const YAML::Node& node, std::chrono::nanoseconds& out) {
  if (IsNull(node)) {
    out = std::chrono::nanoseconds(0);
    return;
  }
  if (node.IsScalar()) {
    const std::string& s = node.Scalar();
    int64_t i;
    double d;
    bool b;
    // A quoted scalar skips the number and bool checks and goes straight to ParseDuration, so a
    // quoted "10" is parsed as duration text rather than as 10 nanoseconds.
    if (IsPlain(node)) {
      if (ResolvesInt(s, &i)) {
        // A bare integer is taken as nanoseconds: `max_age: 60` gives 60 ns, not 60 seconds.
        out = std::chrono::nanoseconds(i);
        return;
      }
      if (ResolvesFloat(s, &d)) {
        if (Truncated(d, &i)) {
          out = std::chrono::nanoseconds(i);
          return;
        }
        TypeError(node, "time.Duration");
        return;
      }
      if (ResolvesBool(s, &b)) {
        TypeError(node, "time.Duration");
        return;
      }
    }
    auto parsed = utils::ParseDuration(s);
    if (parsed) {
      out = *parsed;
      return;
    }
  }
  TypeError(node, "time.Duration");
}

void Decoder::Bool(const YAML::Node& node, bool& out) {
  if (IsNull(node)) {
    out = false;
    return;
  }
  bool b;
  if (node.IsScalar() && IsPlain(node)) {
    const std::string& s = node.Scalar();
    if (ResolvesBool(s, &b)) {
      out = b;
      return;
    }
    // The older YAML words for booleans, accepted where a boolean is expected.
    static const char* yes[] = {"yes", "Yes", "YES", "on", "On", "ON", "y", "Y"};
    static const char* no[] = {"no", "No", "NO", "off", "Off", "OFF", "n", "N"};
    for (const char* w : yes) {
      if (s == w) return void(out = true);
    }
    for (const char* w : no) {
      if (s == w) return void(out = false);
    }
  }
  // Quoted scalars, mappings and sequences all end here, so a quoted "true" is a type error.
  TypeError(node, "bool");
}

}  // namespace config::detail
