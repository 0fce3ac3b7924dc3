#include "prom/registry.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

#include "prom/names.h"
#include "prom/text.h"
#include "utils/quote.h"
#include "utils/utf8.h"

namespace prom {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Label values and help texts end up in error texts that are sent as plain
// text; escape everything that is not printable ASCII so hostile bytes stay
// readable and harmless.
std::string Quote(std::string_view s) {
  return utils::Quote(s, {.controls = utils::QuoteOptions::Controls::kLineAndTab,
                          .non_ascii = utils::QuoteOptions::NonAscii::kHexBytes});
}

// Names that failed validation may hold anything; quote those.
std::string PrintableName(const std::string& name) {
  return ValidLabelName(name) ? name : Quote(name);
}

std::string Describe(const ClientMetric& m) {
  std::string out = "{";
  for (size_t i = 0; i < m.label.size(); ++i) {
    if (i > 0) out += ',';
    out += PrintableName(m.label[i].name);
    out += '=';
    out += Quote(m.label[i].value);
  }
  out += '}';
  return out;
}

const char* TypeName(MetricType t) {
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

bool KnownType(MetricType t) {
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

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.substr(s.size() - suffix.size()) == suffix;
}

// Series are ordered by their label values, position by position (labels are
// already in name order); fewer labels first.
bool SeriesLess(const ClientMetric& a, const ClientMetric& b) {
  if (a.label.size() != b.label.size()) return a.label.size() < b.label.size();
  for (size_t i = 0; i < a.label.size(); ++i) {
    // One comparison per label: the sort of a large scrape is made of these.
    if (int c = a.label[i].value.compare(b.label[i].value); c != 0) return c < 0;
  }
  return false;
}

// Labels must be in name order already. The error text is only built for a
// series that fails: a scrape of many series must not pay for it.
std::optional<std::string> LabelProblem(const std::string& name, MetricType type,
                                        const ClientMetric& metric) {
  // The exposition adds "le" to histogram samples and "quantile" to summary
  // samples; a series that brings its own would repeat the label.
  std::string_view reserved;
  if (type == MetricType::Histogram) reserved = "le";
  if (type == MetricType::Summary) reserved = "quantile";

  auto what = [&] { return "collected metric " + Quote(name) + " " + Describe(metric); };
  for (size_t i = 0; i < metric.label.size(); ++i) {
    const auto& lp = metric.label[i];
    // The previous label passed validation, so a repeat is a valid name.
    if (i > 0 && metric.label[i - 1].name == lp.name) {
      return what() + " has two or more labels with the same name: " + lp.name;
    }
    if (!ValidLabelName(lp.name)) {
      return what() + " has a label with an invalid name: " + Quote(lp.name);
    }
    if (lp.name == reserved) {
      return what() + " must not have an explicit " + Quote(reserved) + " label";
    }
    if (!utils::IsValidUtf8(lp.value)) {
      return what() + " has a label named " + Quote(lp.name) +
             " whose value is not utf8: " + Quote(lp.value);
    }
  }
  return std::nullopt;
}

bool LabelNameLess(const ClientMetric::Label& a, const ClientMetric::Label& b) {
  return a.name < b.name;
}

bool SameLabels(const ClientMetric& a, const ClientMetric& b) {
  if (a.label.size() != b.label.size()) return false;
  for (size_t i = 0; i < a.label.size(); ++i) {
    if (a.label[i].name != b.label[i].name ||
        a.label[i].value != b.label[i].value) {
      return false;
    }
  }
  return true;
}

// The identity of a series within its family, for the duplicate check.
uint64_t LabelHash(const ClientMetric& m) {
  std::hash<std::string_view> h;
  uint64_t out = 0x9e3779b97f4a7c15ULL;
  auto mix = [&out](uint64_t v) {
    out ^= v + 0x9e3779b97f4a7c15ULL + (out << 6) + (out >> 2);
  };
  for (const auto& lp : m.label) {
    mix(h(lp.name));
    mix(h(lp.value));
  }
  return out;
}

// Sorts the series by label values. Comparisons dominate, and a series is a
// large object: sort positions, then move every series once.
void SortSeries(std::vector<ClientMetric>& series) {
  if (std::is_sorted(series.begin(), series.end(), SeriesLess)) return;
  std::vector<size_t> order(series.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&series](size_t a, size_t b) { return SeriesLess(series[a], series[b]); });
  // Apply the order in place, cycle by cycle: a second array of series would
  // be as large as the scrape.
  for (size_t start = 0; start < order.size(); ++start) {
    if (order[start] == start) continue;
    ClientMetric held = std::move(series[start]);
    size_t to = start;
    for (size_t from = order[to]; from != start; from = order[to]) {
      series[to] = std::move(series[from]);
      order[to] = to;
      to = from;
    }
    series[to] = std::move(held);
    order[to] = to;
  }
}

// The names a family named `name` could clash with, itself included: the
// sample names it would have as a histogram or summary, and the family it
// would be a sample name of.
std::vector<std::string> RelatedNames(const std::string& name) {
  std::vector<std::string> out{name};
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    out.push_back(name + std::string(suffix));
    if (EndsWith(name, suffix) && name.size() > suffix.size()) {
      out.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<const KeptFamily> KeptFamily::Make(MetricFamily family) {
  std::shared_ptr<KeptFamily> out(new KeptFamily());
  Sink check;
  MetricFamily copy = family;
  std::lock_guard lock(check.mu_);
  check.WriteLocked(copy);
  if (!check.errors_.empty()) {
    out->family_ = std::move(family);
    return out;
  }
  out->checked_ = true;
  auto it = check.families_.find(family.name);
  if (it != check.families_.end()) {
    out->family_ = std::move(it->second);
    SortSeries(out->family_.metric);
  } else {
    out->family_.name = std::move(family.name);
    out->family_.help = std::move(family.help);
    out->family_.type = family.type;
  }
  return out;
}

const std::string& KeptFamily::Text() const {
  std::call_once(text_once_, [this] { AppendText(text_, family_); });
  return text_;
}

void Sink::Write(MetricFamily family) {
  std::lock_guard lock(mu_);
  WriteLocked(family);
}

void Sink::Write(const std::vector<MetricFamily>& families) {
  std::lock_guard lock(mu_);
  for (const auto& f : families) {
    MetricFamily copy = f;
    WriteLocked(copy);
  }
}

void Sink::Write(std::vector<MetricFamily>&& families) {
  std::lock_guard lock(mu_);
  for (auto& f : families) WriteLocked(f);
}

void Sink::Write(std::shared_ptr<const KeptFamily> family) {
  if (!family) return;
  std::lock_guard lock(mu_);
  const MetricFamily& f = family->Family();
  if (f.metric.empty()) return;
  if (!family->Checked() || RelatedWritten(f.name)) {
    MetricFamily copy = f;
    WriteLocked(copy);
    return;
  }
  kept_.emplace(f.name, std::move(family));
}

bool Sink::RelatedWritten(const std::string& name) const {
  for (const auto& n : RelatedNames(name)) {
    if (families_.count(n) > 0 || kept_.count(n) > 0) return true;
  }
  return false;
}

void Sink::UnkeepRelated(const std::string& name) {
  if (kept_.empty()) return;
  for (const auto& n : RelatedNames(name)) {
    auto it = kept_.find(n);
    if (it == kept_.end()) continue;
    std::shared_ptr<const KeptFamily> kept = std::move(it->second);
    kept_.erase(it);
    MetricFamily copy = kept->Family();
    WriteLocked(copy);
  }
}

void Sink::Fail(std::string text) { errors_.push_back(std::move(text)); }

void Sink::Report(std::string text) {
  std::lock_guard lock(mu_);
  Fail(std::move(text));
}

std::optional<std::string> Sink::Collision(const std::string& name, MetricType type) const {
  // Histograms and summaries expose extra sample names; a family that owns
  // one of them would make the exposition ambiguous.
  for (std::string_view suffix : {"_count", "_sum", "_bucket"}) {
    if (!EndsWith(name, suffix)) continue;
    std::string base = name.substr(0, name.size() - suffix.size());
    auto other = families_.find(base);
    if (other == families_.end()) break;
    if (other->second.type == MetricType::Histogram ||
        (other->second.type == MetricType::Summary && suffix != "_bucket")) {
      return "collected metric named " + Quote(name) + " collides with previously collected " +
             (other->second.type == MetricType::Histogram ? "histogram" : "summary") + " named " +
             Quote(base);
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
      return std::string("collected ") + (type == MetricType::Histogram ? "histogram" : "summary") +
             " named " + Quote(name) + " collides with previously collected metric named " +
             Quote(sample);
    }
  }
  return std::nullopt;
}

void Sink::WriteLocked(MetricFamily& family) {
  const std::string& name = family.name;
  if (family.metric.empty()) return;
  UnkeepRelated(name);
  // What holds for the family holds for each of its series; each failing
  // series still gets its own error, naming its labels.
  const bool name_valid = ValidMetricName(name);
  auto it = families_.find(name);
  // For a family gathered before: a help or type that differs from it.
  std::optional<bool> help_differs, type_differs;

  for (ClientMetric& metric : family.metric) {
    if (!std::is_sorted(metric.label.begin(), metric.label.end(), LabelNameLess)) {
      std::stable_sort(metric.label.begin(), metric.label.end(), LabelNameLess);
    }

    if (!name_valid) {
      Fail("collected metric " + Quote(name) + " " + Describe(metric) +
           " has an invalid metric name");
      continue;
    }

    if (it != families_.end()) {
      const MetricFamily& existing = it->second;
      if (!help_differs) {
        help_differs = existing.help != family.help;
        type_differs = existing.type != family.type;
      }
      if (*help_differs) {
        Fail("collected metric " + name + " " + Describe(metric) + " has help " +
             Quote(family.help) + " but should have " + Quote(existing.help));
        continue;
      }
      if (*type_differs) {
        Fail("collected metric " + name + " " + Describe(metric) + " should be a " +
             TypeName(existing.type));
        continue;
      }
    } else {
      if (!KnownType(family.type)) {
        Fail("collected metric " + name + " " + Describe(metric) + " has an unknown type");
        continue;
      }
      if (auto problem = Collision(name, family.type)) {
        Fail(std::move(*problem));
        continue;
      }
      // The first series of a name fixes the family's help and type, even if
      // that series itself fails the checks below.
      MetricFamily fresh;
      fresh.name = name;
      fresh.help = family.help;
      fresh.type = family.type;
      it = families_.emplace(name, std::move(fresh)).first;
      it->second.metric.reserve(family.metric.size());
      help_differs = false;
      type_differs = false;
    }

    if (auto problem = LabelProblem(name, family.type, metric)) {
      Fail(std::move(*problem));
      continue;
    }

    // A series repeats one gathered before when its family and all its
    // labels are the same; the hash only narrows the search.
    std::vector<ClientMetric>& kept = it->second.metric;
    const uint64_t hash = LabelHash(metric);
    auto [first, last] = seen_.equal_range(hash);
    bool repeated = false;
    for (auto s = first; s != last && !repeated; ++s) {
      repeated = s->second.family == &it->second &&
                 SameLabels(s->second.family->metric[s->second.index], metric);
    }
    if (repeated) {
      Fail("collected metric " + Quote(name) + " " + Describe(metric) +
           " was collected before with the same name and label values");
      continue;
    }
    seen_.emplace(hash, SeriesRef{&it->second, kept.size()});
    kept.push_back(std::move(metric));
  }
}

Gathered Sink::Finish() {
  std::lock_guard lock(mu_);
  Gathered gathered;
  auto& out = gathered.families;
  out.reserve(families_.size() + kept_.size());
  // std::map orders names by bytes, which is the order of the exposition. A
  // kept family never shares its name with a written one, so the two merge.
  auto kept = kept_.begin();
  auto push_kept = [&out](std::shared_ptr<const KeptFamily> k) {
    std::shared_ptr<const MetricFamily> family(k, &k->Family());
    out.push_back({std::move(family), std::move(k)});
  };
  for (auto& [name, family] : families_) {
    for (; kept != kept_.end() && kept->first < name; ++kept) push_kept(std::move(kept->second));
    if (family.metric.empty()) continue;
    SortSeries(family.metric);
    out.push_back({std::make_shared<const MetricFamily>(std::move(family)), nullptr});
  }
  for (; kept != kept_.end(); ++kept) push_kept(std::move(kept->second));
  gathered.status = CombineErrors(errors_);
  families_.clear();
  kept_.clear();
  seen_.clear();
  errors_.clear();
  return gathered;
}

utils::Status CombineErrors(const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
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

Gathered Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    std::shared_lock lock(mu_);
    collectors = collectors_;
  }
  Sink sink;
  for (const auto& c : collectors) {
    CollectInto(sink, [&c](Sink& s) { c->Collect(s); });
  }
  return sink.Finish();
}

void CollectInto(Sink& sink, const std::function<void(Sink&)>& collect) {
  try {
    collect(sink);
  } catch (const std::exception& e) {
    sink.Report(std::string("error collecting metrics: ") + e.what());
  } catch (...) {
    sink.Report("error collecting metrics: unknown exception");
  }
}

}  // namespace prom
