#include "prom/gaugevec.h"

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
  }
  return *it->second;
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
  for (const auto& [labels, gauge] : series_) {
    prometheus::ClientMetric m;
    m.label.reserve(labels.size());
    for (const auto& [k, v] : labels) m.label.push_back({k, v});
    m.gauge.value = gauge->Value();
    family.metric.push_back(std::move(m));
  }
  kept_ = KeptFamily::Make(std::move(family));
  kept_version_ = version;
  return kept_;
}

}  // namespace prom
