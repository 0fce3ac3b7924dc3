/*
 * Builds one gauge family with a single series fixed at 1, labelled with the build's checksum,
 * path and version. Every Collect writes it to the sink.
 */
#include "server/build_info.h"

#include <prometheus/metric_family.h>

namespace server {

void BuildInfoCollector::Collect(prom::Sink& sink) {
  prometheus::MetricFamily family;
  family.name = "vantel_build_info";
  family.help = "Build information about the main module: its path, version and checksum.";
  family.type = prometheus::MetricType::Gauge;
  prometheus::ClientMetric m;
  m.label = {{"checksum", ""}, {"path", "vantel"}, {"version", "(devel)"}};
  m.gauge.value = 1;
  family.metric.push_back(std::move(m));
  sink.Write(std::move(family));
}

}  // namespace server
