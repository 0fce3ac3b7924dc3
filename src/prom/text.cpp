#include "prom/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "utils/words.h"

namespace prom {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Appends `s`, writing each of the `Specials` with its escape; runs without
// one are appended whole, and label values, which mostly hold none, are
// passed over a word at a time.
template <char... Specials>
void AppendEscaped(std::string& out, std::string_view s) {
  size_t run = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= 8) {
      const std::uint64_t w = utils::LoadWord(s.data() + i);
      if (!(utils::WordHasByte(w, Specials) || ...)) {
        i += 8;
        continue;
      }
    }
    const size_t stop = std::min(s.size(), i + 8);
    for (; i < stop; ++i) {
      const char c = s[i];
      if (!((c == Specials) || ...)) continue;
      out.append(s.data() + run, i - run);
      out += c == '\n' ? "\\n" : c == '"' ? "\\\"" : "\\\\";
      run = i + 1;
    }
  }
  out.append(s.data() + run, s.size() - run);
}

void AppendEscapedHelp(std::string& out, std::string_view s) { AppendEscaped<'\\', '\n'>(out, s); }

void AppendEscapedLabelValue(std::string& out, std::string_view s) {
  AppendEscaped<'\\', '"', '\n'>(out, s);
}

// FormatValue, appended. Whole numbers of up to six digits, which are most
// samples (states, counts, bucket bounds), are their own digits in every
// rule of the format, and skip the general path.
void AppendValue(std::string& out, double v) {
  if (v > -1e6 && v < 1e6 && v == static_cast<double>(static_cast<long>(v))) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long>(v));
    out.append(buf, static_cast<size_t>(res.ptr - buf));
    return;
  }
  out += FormatValue(v);
}

const char* TypeWord(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
    case MetricType::Untyped:
      break;
  }
  return "untyped";
}

// One sample line; `extra_name` (le or quantile) goes after the series'
// own labels.
void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const ClientMetric& m, std::string_view extra_name, std::string_view extra_value,
                  double value) {
  out += name;
  out += suffix;
  if (!m.label.empty() || !extra_name.empty()) {
    char sep = '{';
    for (const auto& lp : m.label) {
      out += sep;
      out += lp.name;
      out += "=\"";
      AppendEscapedLabelValue(out, lp.value);
      out += '"';
      sep = ',';
    }
    if (!extra_name.empty()) {
      out += sep;
      out += extra_name;
      out += "=\"";
      AppendEscapedLabelValue(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendValue(out, value);
  out += '\n';
}

}  // namespace

size_t EstimateText(const MetricFamily& f) {
  size_t total = 2 * f.name.size() + f.help.size() + 32;
  for (const auto& m : f.metric) {
    size_t labels = 0;
    for (const auto& lp : m.label) labels += lp.name.size() + lp.value.size() + 4;
    size_t samples = 1;
    if (f.type == MetricType::Histogram) samples = m.histogram.bucket.size() + 3;
    if (f.type == MetricType::Summary) samples = m.summary.quantile.size() + 2;
    total += samples * (f.name.size() + labels + 48);
  }
  return total;
}

std::string FormatValue(double v) {
  if (v == 1) return "1";
  if (v == 0) return "0";  // also -0
  if (v == -1) return "-1";
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits, in d.ddde±XX form, then laid out the way the
  // exponent asks for.
  char buf[64];
  auto res =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  int exp = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

  if (exp < -4 || exp >= 6) {
    // to_chars already writes a sign and at least two exponent digits.
    out += sci;
    return out;
  }

  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

void AppendText(std::string& out, const MetricFamily& family) {
  const std::string& name = family.name;
  out += "# HELP ";
  out += name;
  out += ' ';
  AppendEscapedHelp(out, family.help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += TypeWord(family.type);
  out += '\n';

  std::vector<std::pair<double, std::string>> bounds;  // formatted "le" values
  for (const ClientMetric& m : family.metric) {
    switch (family.type) {
      case MetricType::Counter:
        AppendSample(out, name, "", m, "", "", m.counter.value);
        break;
      case MetricType::Gauge:
        AppendSample(out, name, "", m, "", "", m.gauge.value);
        break;
      case MetricType::Summary:
        for (const auto& q : m.summary.quantile) {
          AppendSample(out, name, "", m, "quantile", FormatValue(q.quantile), q.value);
        }
        AppendSample(out, name, "_sum", m, "", "", m.summary.sample_sum);
        AppendSample(out, name, "_count", m, "", "", static_cast<double>(m.summary.sample_count));
        break;
      case MetricType::Histogram: {
        bool inf_seen = false;
        for (std::size_t i = 0; i < m.histogram.bucket.size(); ++i) {
          const auto& b = m.histogram.bucket[i];
          // The series of a family mostly share their bounds: each is
          // formatted once.
          if (i >= bounds.size()) {
            bounds.emplace_back(b.upper_bound, FormatValue(b.upper_bound));
          } else if (bounds[i].first != b.upper_bound) {
            bounds[i] = {b.upper_bound, FormatValue(b.upper_bound)};
          }
          AppendSample(out, name, "_bucket", m, "le", bounds[i].second,
                       static_cast<double>(b.cumulative_count));
          if (std::isinf(b.upper_bound) && b.upper_bound > 0) inf_seen = true;
        }
        // The +Inf bucket is implied by the count when a histogram leaves
        // it out; the text format always shows it.
        if (!inf_seen) {
          AppendSample(out, name, "_bucket", m, "le", "+Inf",
                       static_cast<double>(m.histogram.sample_count));
        }
        AppendSample(out, name, "_sum", m, "", "", m.histogram.sample_sum);
        AppendSample(out, name, "_count", m, "", "", static_cast<double>(m.histogram.sample_count));
        break;
      }
      case MetricType::Untyped:
      default:
        AppendSample(out, name, "", m, "", "", m.untyped.value);
        break;
    }
  }
}

namespace {

// A close upper estimate of the encoded size, so that a large scrape is
// written into one buffer instead of one that keeps doubling.
size_t EstimateAll(const std::vector<MetricFamily>& families) {
  size_t total = 0;
  for (const auto& f : families) total += EstimateText(f);
  return total;
}

}  // namespace

std::string EncodeText(const std::vector<MetricFamily>& families) {
  std::string out;
  out.reserve(EstimateAll(families));
  for (const auto& f : families) AppendText(out, f);
  return out;
}

}  // namespace prom
