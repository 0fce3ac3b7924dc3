#include "prom/gaugevec.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace prom {

void GaugeVec::Gauge::Set(double value) {
  const double old = value_.exchange(value);
  // Compared by bits: -0 and 0 encode differently in protobuf, and a NaN
  // that stays NaN is no change.
  if (std::bit_cast<uint64_t>(old) != std::bit_cast<uint64_t>(value)) {
    // After the store: a gathering that saw the old version rebuilds.
    version_.fetch_add(1);
  }
}

GaugeVec::GaugeVec(std::string name, std::string help)
    : name_(std::move(name)), help_(std::move(help)) {}

GaugeVec::Gauge& GaugeVec::Add(const prometheus::Labels& labels) {
  std::lock_guard lock(mu_);
  auto it = series_.find(labels);
  if (it == series_.end()) {
    it = series_.emplace(labels, std::make_unique<Gauge>(version_)).first;
    version_.fetch_add(1);
    members_.fetch_add(1);
  }
  return *it->second;
}

void GaugeVec::Remove(const prometheus::Labels& labels) {
  std::lock_guard lock(mu_);
  if (series_.erase(labels) > 0) {
    version_.fetch_add(1);
    members_.fetch_add(1);
  }
}

std::size_t GaugeVec::Size() const {
  std::lock_guard lock(mu_);
  return series_.size();
}

namespace {

prometheus::ClientMetric Sample(const prometheus::Labels& labels, double value) {
  prometheus::ClientMetric m;
  m.label.reserve(labels.size());
  for (const auto& [k, v] : labels) m.label.push_back({k, v});
  m.gauge.value = value;
  return m;
}

}  // namespace

prometheus::MetricFamily GaugeVec::CollectSome(
    const std::vector<prometheus::Labels>& labels) const {
  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Gauge;
  std::vector<const prometheus::Labels*> wanted;
  wanted.reserve(labels.size());
  for (const auto& l : labels) wanted.push_back(&l);
  std::sort(wanted.begin(), wanted.end(), [](auto* a, auto* b) { return *a < *b; });
  wanted.erase(std::unique(wanted.begin(), wanted.end(), [](auto* a, auto* b) { return *a == *b; }),
               wanted.end());
  std::lock_guard lock(mu_);
  for (const auto* l : wanted) {
    if (auto it = series_.find(*l); it != series_.end()) {
      family.metric.push_back(Sample(it->first, it->second->Value()));
    }
  }
  return family;
}

std::shared_ptr<const KeptFamily> GaugeVec::Collect() const {
  std::lock_guard lock(mu_);
  // Read before the values: a Set racing with the copy below moves the
  // version past this one, and the next gathering rebuilds.
  const uint64_t version = version_.load();
  if (kept_ && kept_version_ == version) return kept_;

  prometheus::MetricFamily family;
  family.name = name_;
  family.help = help_;
  family.type = prometheus::MetricType::Gauge;
  family.metric.reserve(series_.size());
  for (const auto& [labels, gauge] : series_) family.metric.push_back(Sample(labels, gauge->Value()));
  kept_ = KeptFamily::Make(std::move(family));
  kept_version_ = version;
  return kept_;
}

}  // namespace prom
