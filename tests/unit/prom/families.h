#pragma once

// Small builders for hand-made metric families, so each test states the
// series it feeds in (including malformed ones the metric types would never
// produce) instead of going through a metrics library.

#include <prometheus/metric_family.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace promtest {

using Labels = std::vector<std::pair<std::string, std::string>>;

inline prometheus::ClientMetric Series(const Labels& labels) {
  prometheus::ClientMetric m;
  for (const auto& [k, v] : labels) m.label.push_back({k, v});
  return m;
}

inline prometheus::ClientMetric GaugeSeries(const Labels& labels, double v) {
  auto m = Series(labels);
  m.gauge.value = v;
  return m;
}

inline prometheus::ClientMetric CounterSeries(const Labels& labels, double v) {
  auto m = Series(labels);
  m.counter.value = v;
  return m;
}

inline prometheus::ClientMetric UntypedSeries(const Labels& labels, double v) {
  auto m = Series(labels);
  m.untyped.value = v;
  return m;
}

// `buckets` are (upper bound, cumulative count) as the metric holds them.
inline prometheus::ClientMetric HistogramSeries(
    const Labels& labels,
    const std::vector<std::pair<double, uint64_t>>& buckets, uint64_t count,
    double sum) {
  auto m = Series(labels);
  for (const auto& [bound, c] : buckets) {
    m.histogram.bucket.push_back({c, bound});
  }
  m.histogram.sample_count = count;
  m.histogram.sample_sum = sum;
  return m;
}

inline prometheus::ClientMetric SummarySeries(
    const Labels& labels,
    const std::vector<std::pair<double, double>>& quantiles, uint64_t count,
    double sum) {
  auto m = Series(labels);
  for (const auto& [q, v] : quantiles) m.summary.quantile.push_back({q, v});
  m.summary.sample_count = count;
  m.summary.sample_sum = sum;
  return m;
}

inline prometheus::MetricFamily Family(
    std::string name, std::string help, prometheus::MetricType type,
    std::vector<prometheus::ClientMetric> series) {
  prometheus::MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  f.metric = std::move(series);
  return f;
}

}  // namespace promtest
