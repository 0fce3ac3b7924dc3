/*
 * Counts refusals per reason in relaxed atomics and exports them as one Prometheus counter family
 * with a series for each reason.
 */
#include "server/refused.h"

#include <prometheus/metric_family.h>

#include <string>

namespace server {
namespace {

// The order must match the Reason enum, since Count by name turns the index into a Reason.
constexpr std::array<std::string_view, RefusedCollector::kReasons> kNames = {
    "max_requests", "max_connections", "rate_limit"};

}  // namespace

void RefusedCollector::Count(std::string_view reason) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == reason) Count(static_cast<Reason>(i));
  }
}

void RefusedCollector::Collect(prom::Sink& sink) {
  prometheus::MetricFamily family;
  family.name = "vantel_web_refused_requests_total";
  family.help = "Requests answered with an overload status because a limit was reached, by limit.";
  family.type = prometheus::MetricType::Counter;
  for (size_t i = 0; i < kNames.size(); ++i) {
    prometheus::ClientMetric m;
    m.label = {{"reason", std::string(kNames[i])}};
    // Each counter is loaded on its own, so the series are not one snapshot.
    m.counter.value = static_cast<double>(counts_[i].load(std::memory_order_relaxed));
    family.metric.push_back(std::move(m));
  }
  sink.Write(std::move(family));
}

}  // namespace server
