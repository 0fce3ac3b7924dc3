#include "prom/registry.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>
#include <utility>

#include "prom/names.h"

namespace prom {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Label values and help texts end up in error texts that are sent as plain
// text; escape everything that is not printable ASCII so hostile bytes stay
// readable and harmless.
std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Names that failed validation may hold anything; quote those.
std::string printableName(const std::string& name) {
  return ValidLabelName(name) ? name : quote(name);
}

std::string describe(const ClientMetric& m) {
  std::string out = "{";
  for (size_t i = 0; i < m.label.size(); ++i) {
    if (i > 0) out += ',';
    out += printableName(m.label[i].name);
    out += '=';
    out += quote(m.label[i].value);
  }
  out += '}';
  return out;
}

const char* typeName(MetricType t) {
  switch (t) {
    case MetricType::Counter:
      return "Counter";
    case MetricType::Gauge:
      return "Gauge";
    case MetricType::Summary:
      return "Summary";
    case MetricType::Untyped:
      return "Untyped";
    case MetricType::Histogram:
      return "Histogram";
  }
  return "unknown type";
}

bool knownType(MetricType t) {
  switch (t) {
    case MetricType::Counter:
    case MetricType::Gauge:
    case MetricType::Summary:
    case MetricType::Untyped:
    case MetricType::Histogram:
      return true;
  }
  return false;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// Series are ordered by their label values, position by position (labels are
// already in name order); fewer labels first.
bool seriesLess(const ClientMetric& a, const ClientMetric& b) {
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (a.label[i].value != b.label[i].value) {
      return a.label[i].value < b.label[i].value;
    }
  }
  return false;
}

// Labels must be in name order already.
std::optional<std::string> labelProblem(const std::string& name,
                                        MetricType type,
                                        const ClientMetric& metric) {
  // The exposition adds "le" to histogram samples and "quantile" to summary
  // samples; a series that brings its own would repeat the label.
  std::string_view reserved;
  if (type == MetricType::Histogram) reserved = "le";
  if (type == MetricType::Summary) reserved = "quantile";

  const std::string what =
      "collected metric " + quote(name) + " " + describe(metric);
  for (size_t i = 0; i < metric.label.size(); ++i) {
    const auto& lp = metric.label[i];
    // The previous label passed validation, so a repeat is a valid name.
    if (i > 0 && metric.label[i - 1].name == lp.name) {
      return what + " has two or more labels with the same name: " + lp.name;
    }
    if (!ValidLabelName(lp.name)) {
      return what + " has a label with an invalid name: " + quote(lp.name);
    }
    if (lp.name == reserved) {
      return what + " must not have an explicit " + quote(reserved) + " label";
    }
    if (!ValidUTF8(lp.value)) {
      return what + " has a label named " + quote(lp.name) +
             " whose value is not utf8: " + quote(lp.value);
    }
  }
  return std::nullopt;
}

}  // namespace

Sink::Sink(std::string target) : target_(std::move(target)) {}

void Sink::Write(MetricFamily family) {
  std::lock_guard lock(mu_);
  writeLocked(family);
}

void Sink::Write(const std::vector<MetricFamily>& families) {
  std::lock_guard lock(mu_);
  for (const auto& f : families) {
    MetricFamily copy = f;
    writeLocked(copy);
  }
}

void Sink::fail(std::string text) { errors_.push_back(std::move(text)); }

void Sink::report(std::string text) {
  std::lock_guard lock(mu_);
  fail(std::move(text));
}

std::optional<std::string> Sink::collision(const std::string& name,
                                           MetricType type) const {
  // Histograms and summaries expose extra sample names; a family that owns
  // one of them would make the exposition ambiguous.
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (!endsWith(name, suffix)) continue;
    std::string base = name.substr(0, name.size() - suffix.size());
    auto other = families_.find(base);
    if (other == families_.end()) break;
    if (other->second.type == MetricType::Histogram ||
        (other->second.type == MetricType::Summary && suffix != "_bucket")) {
      return "collected metric named " + quote(name) +
             " collides with previously collected " +
             (other->second.type == MetricType::Histogram ? "histogram"
                                                          : "summary") +
             " named " + quote(base);
    }
    break;
  }
  if (type != MetricType::Summary && type != MetricType::Histogram) {
    return std::nullopt;
  }
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (suffix == "_bucket" && type == MetricType::Summary) continue;
    std::string sample = name + std::string(suffix);
    if (families_.count(sample) > 0) {
      return std::string("collected ") +
             (type == MetricType::Histogram ? "histogram" : "summary") +
             " named " + quote(name) +
             " collides with previously collected metric named " +
             quote(sample);
    }
  }
  return std::nullopt;
}

void Sink::writeLocked(MetricFamily& family) {
  const std::string& name = family.name;
  for (ClientMetric& metric : family.metric) {
    std::stable_sort(
        metric.label.begin(), metric.label.end(),
        [](const ClientMetric::Label& a, const ClientMetric::Label& b) {
          return a.name < b.name;
        });

    if (!ValidMetricName(name)) {
      fail("collected metric " + quote(name) + " " + describe(metric) +
           " has an invalid metric name");
      continue;
    }

    auto it = families_.find(name);
    if (it != families_.end()) {
      const MetricFamily& existing = it->second;
      if (existing.help != family.help) {
        fail("collected metric " + name + " " + describe(metric) +
             " has help " + quote(family.help) + " but should have " +
             quote(existing.help));
        continue;
      }
      if (existing.type != family.type) {
        fail("collected metric " + name + " " + describe(metric) +
             " should be a " + typeName(existing.type));
        continue;
      }
    } else {
      if (!knownType(family.type)) {
        fail("collected metric " + name + " " + describe(metric) +
             " has an unknown type");
        continue;
      }
      if (auto problem = collision(name, family.type)) {
        fail(std::move(*problem));
        continue;
      }
      // The first series of a name fixes the family's help and type, even if
      // that series itself fails the checks below.
      MetricFamily fresh;
      fresh.name = name;
      fresh.help = family.help;
      fresh.type = family.type;
      it = families_.emplace(name, std::move(fresh)).first;
    }

    if (auto problem = labelProblem(name, family.type, metric)) {
      fail(std::move(*problem));
      continue;
    }

    // Names and label names cannot hold 0xFF (checked above) and values are
    // valid UTF-8, where 0xFF never occurs: it separates the parts safely.
    std::string key = name;
    for (const auto& lp : metric.label) {
      key += '\xff';
      key += lp.name;
      key += '\xff';
      key += lp.value;
    }
    if (!seen_.insert(std::move(key)).second) {
      fail("collected metric " + quote(name) + " " + describe(metric) +
           " was collected before with the same name and label values");
      continue;
    }

    it->second.metric.push_back(std::move(metric));
  }
}

Gathered Sink::Finish() {
  std::lock_guard lock(mu_);
  Gathered out;
  out.families.reserve(families_.size());
  // std::map orders names by bytes, which is the order of the exposition.
  for (auto& [name, family] : families_) {
    if (family.metric.empty()) continue;
    std::stable_sort(family.metric.begin(), family.metric.end(), seriesLess);
    out.families.push_back(std::move(family));
  }
  out.error = CombineErrors(errors_);
  families_.clear();
  seen_.clear();
  errors_.clear();
  return out;
}

utils::MaybeError CombineErrors(const std::vector<std::string>& texts) {
  if (texts.empty()) return std::nullopt;
  if (texts.size() == 1) return utils::Error(texts.front());
  std::string text = std::to_string(texts.size()) + " error(s) occurred:";
  for (const auto& t : texts) {
    text += "\n* ";
    text += t;
  }
  return utils::Error(std::move(text));
}

void Registry::Register(std::shared_ptr<Collector> collector) {
  if (!collector) return;
  std::unique_lock lock(mu_);
  collectors_.push_back(std::move(collector));
}

Gathered Registry::Gather(std::string_view target) const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  Sink sink{std::string(target)};
  for (const auto& c : collectors) {
    // A collector that throws must not take the server down with it; what
    // it wrote before stays, and the failure is reported like a failed check.
    try {
      c->Collect(sink);
    } catch (const std::exception& e) {
      sink.report(std::string("error collecting metrics: ") + e.what());
    } catch (...) {
      sink.report("error collecting metrics: unknown exception");
    }
  }
  return sink.Finish();
}

namespace {

class BuildInfoCollector : public Collector {
 public:
  void Collect(Sink& sink) override {
    MetricFamily family;
    family.name = "vantel_build_info";
    family.help =
        "Build information about the main module: its path, version and "
        "checksum.";
    family.type = MetricType::Gauge;
    ClientMetric m;
    m.label = {{"checksum", ""}, {"path", "vantel"}, {"version", "(devel)"}};
    m.gauge.value = 1;
    family.metric.push_back(std::move(m));
    sink.Write(std::move(family));
  }
};

}  // namespace

std::shared_ptr<Collector> NewBuildInfoCollector() {
  return std::make_shared<BuildInfoCollector>();
}

}  // namespace prom
