#include "exporter/registry.h"

#include <mutex>

namespace exporter {

void Registry::Register(std::shared_ptr<Metric> metric) {
  std::unique_lock lock(mu);
  metrics.push_back(std::move(metric));
}

std::vector<std::shared_ptr<Metric>> Registry::GetMetrics() const {
  std::shared_lock lock(mu);
  return metrics;
}

void Registry::Collect(prom::Sink& sink) {
  // No lock is held while members collect: a slow page must not block
  // registration or other gatherings.
  for (const auto& m : GetMetrics()) m->Collect(sink);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

std::shared_ptr<Registry> Default() {
  static const std::shared_ptr<Registry> registry = NewRegistry();
  return registry;
}

void Register(std::shared_ptr<Metric> metric) { Default()->Register(std::move(metric)); }

void RegisterPrometheus(prom::Registry& registry) { registry.Register(Default()); }

}  // namespace exporter
