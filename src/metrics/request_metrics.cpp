/*
 * Counts the exporter's outgoing requests in series keyed by status code and method, each with a
 * counter and three fixed-bucket histograms: duration, request size and response size. Observe and
 * CountFailedDetection update a series under mu_, creating it on first sight; series are never
 * removed. Write copies every series into four Prometheus families in one locked pass. Every
 * series is labelled with its code, its method, the fixed url "/probe" and the host given at
 * construction.
 */
#include "metrics/request_metrics.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "metrics/labels.h"

namespace metrics {
namespace {

// Seconds, ascending, as lower_bound in Observe requires.
constexpr std::array<double, 11> kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                     0.5,   1,    2.5,   5,    10};
// Bytes, from 1 KiB up to 10 MiB.
constexpr std::array<double, 10> kSizeBuckets = {1024,   2048,    5120,    10240,   102400,
                                                 512000, 1048576, 2621440, 5242880, 10485760};

// The size of a request without a body, as the request metrics count it.
constexpr double kDefaultRequestSize = 576;

double Seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  // Whole seconds plus the remainder in nanoseconds: 1,500,000,000 ns gives 1 + 500000000/1e9 =
  // 1.5.
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

prometheus::MetricFamily NewFamily(const char* name, const char* help,
                                   prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

}  // namespace

template <std::size_t N>
void RequestMetrics::Histogram<N>::Observe(const std::array<double, N>& bounds, double value) {
  // A value equal to a bound belongs to that bucket ("le").
  const auto at = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
  // For 0.03 s the first bound not below it is 0.05, at index 3; 20 s passes every bound and lands
  // at index 11, the slot past the last bound.
  ++counts[static_cast<std::size_t>(at)];
  sum += value;
}

template <std::size_t N>
prometheus::ClientMetric RequestMetrics::Histogram<N>::Snapshot(
    const std::array<double, N>& bounds,
    std::vector<prometheus::ClientMetric::Label> labels) const {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  m.histogram.bucket.reserve(N + 1);
  std::uint64_t cumulative = 0;
  // Runs N+1 times, the last bucket being +Inf; counts {2,0,1,...} become cumulative 2, 2, 3, and
  // so on.
  for (std::size_t i = 0; i <= N; ++i) {
    cumulative += counts[i];
    prometheus::ClientMetric::Bucket b;
    b.cumulative_count = cumulative;
    b.upper_bound = i < N ? bounds[i] : std::numeric_limits<double>::infinity();
    m.histogram.bucket.push_back(b);
  }
  // After the loop the running total includes the overflow slot, so it equals the number of
  // observed values.
  m.histogram.sample_count = cumulative;
  m.histogram.sample_sum = sum;
  return m;
}

// The host is made a valid label value once, here, and reused for every series.
RequestMetrics::RequestMetrics(std::string host) : host_(ValidLabelValue(host)) {}

// Linear search over the few series; a new series starts with zeroed histograms and observed
// false.
RequestMetrics::Series& RequestMetrics::SeriesFor(int code, httpclient::Method method) {
  for (Series& s : series_) {
    if (s.code == code && s.method == method) return s;
  }
  Series& s = series_.emplace_back();
  s.code = code;
  s.method = method;
  return s;
}

std::vector<prometheus::ClientMetric::Label> RequestMetrics::LabelsOf(const Series& s) const {
  // Every request is counted under the probe path, whichever endpoint
  // started the collection.
  return {{"code", std::to_string(s.code)},
          {"method", httpclient::MethodName(s.method)},
          {"url", "/probe"},
          {"host", host_}};
}

void RequestMetrics::Observe(const httpclient::Request& request,
                             const httpclient::Response& response) {
  const double seconds = Seconds(response.timing.total);
  // A request with no positive content length counts as kDefaultRequestSize, 576 bytes.
  const double size = request.content_length > 0 ? static_cast<double>(request.content_length)
                                                 : kDefaultRequestSize;
  const auto body = static_cast<double>(response.body.size());
  // The values are computed before locking, so the lock covers only the update.
  std::lock_guard<std::mutex> lock(mu_);
  Series& s = SeriesFor(response.status, request.method);
  s.requests += 1;
  s.observed = true;
  s.duration.Observe(kDurationBuckets, seconds);
  s.request_size.Observe(kSizeBuckets, size);
  s.response_size.Observe(kSizeBuckets, body);
}

void RequestMetrics::CountFailedDetection() {
  std::lock_guard<std::mutex> lock(mu_);
  // Counts under code 500 and GET without setting observed, so only the counter grows.
  SeriesFor(500, httpclient::Method::kGet).requests += 1;
}

void RequestMetrics::Write(prom::Sink& sink) const {
  std::vector<prometheus::MetricFamily> families;
  // The families keep this order; the loop below fills them by index 0 to 3.
  families.reserve(4);
  families.push_back(NewFamily(
      "vantel_requests_total",
      "How many HTTP requests processed, partitioned by status code and HTTP method.",
      prometheus::MetricType::Counter));
  families.push_back(NewFamily("vantel_request_duration_seconds",
                               "The HTTP request latencies in seconds.",
                               prometheus::MetricType::Histogram));
  families.push_back(NewFamily("vantel_request_size_bytes", "The HTTP request sizes in bytes.",
                               prometheus::MetricType::Histogram));
  families.push_back(NewFamily("vantel_response_size_bytes", "The HTTP response sizes in bytes.",
                               prometheus::MetricType::Histogram));
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Series& s : series_) {
      auto labels = LabelsOf(s);
      prometheus::ClientMetric counter;
      counter.label = labels;
      counter.counter.value = s.requests;
      families[0].metric.push_back(std::move(counter));
      // A series touched only by failed detections appears in the counter family but has no
      // histograms.
      if (!s.observed) continue;
      families[1].metric.push_back(s.duration.Snapshot(kDurationBuckets, labels));
      families[2].metric.push_back(s.request_size.Snapshot(kSizeBuckets, labels));
      // labels is moved only on its last use.
      families[3].metric.push_back(s.response_size.Snapshot(kSizeBuckets, std::move(labels)));
    }
  }
  sink.Write(std::move(families));
}

}  // namespace metrics
