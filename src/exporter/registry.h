#pragma once

#include <memory>
#include <shared_mutex>
#include <vector>

#include "prom/registry.h"

namespace exporter {

// A member of the exporter registry: it only collects, it describes nothing.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual void Collect(prom::Sink& sink) = 0;
};

// The program's own collectors, in registration order. It is itself a
// collector, so it can be registered in any number of metrics registries.
class Registry : public prom::Collector {
 public:
  void Register(std::shared_ptr<Metric> metric);
  std::vector<std::shared_ptr<Metric>> GetMetrics() const;
  void Collect(prom::Sink& sink) override;

 private:
  std::vector<std::shared_ptr<Metric>> metrics;
  mutable std::shared_mutex mu;
};

std::shared_ptr<Registry> NewRegistry();

// The process-wide exporter registry.
std::shared_ptr<Registry> Default();

// Registers `metric` in the process-wide exporter registry.
void Register(std::shared_ptr<Metric> metric);

// Registers the process-wide exporter registry in a metrics registry.
void RegisterPrometheus(prom::Registry& registry);

}  // namespace exporter
