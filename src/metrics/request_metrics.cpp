#include "metrics/request_metrics.h"

#include "metrics/labels.h"

namespace metrics {
namespace {

const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const prometheus::Histogram::BucketBoundaries kSizeBuckets = {
    1024, 2048, 5120, 10240, 102400, 512000, 1048576, 2621440, 5242880, 10485760};

// The size of a request without a body, as the request metrics count it.
constexpr double kDefaultRequestSize = 576;

double Seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

RequestMetrics::RequestMetrics(std::string host)
    : host_(ValidLabelValue(host)),
      requests_total_(
          prometheus::BuildCounter()
              .Name("vantel_requests_total")
              .Help("How many HTTP requests processed, partitioned by status code and HTTP method.")
              .Register(families_)),
      request_duration_(prometheus::BuildHistogram()
                            .Name("vantel_request_duration_seconds")
                            .Help("The HTTP request latencies in seconds.")
                            .Register(families_)),
      request_size_(prometheus::BuildHistogram()
                        .Name("vantel_request_size_bytes")
                        .Help("The HTTP request sizes in bytes.")
                        .Register(families_)),
      response_size_(prometheus::BuildHistogram()
                         .Name("vantel_response_size_bytes")
                         .Help("The HTTP response sizes in bytes.")
                         .Register(families_)) {}

prometheus::Labels RequestMetrics::LabelsFor(int code, const char* method) const {
  // Every request is counted under the probe path, whichever endpoint
  // started the collection.
  return {{"code", std::to_string(code)}, {"method", method}, {"url", "/probe"}, {"host", host_}};
}

void RequestMetrics::Observe(const httpclient::Request& request,
                             const httpclient::Response& response) {
  const prometheus::Labels l = LabelsFor(response.status, httpclient::MethodName(request.method));
  requests_total_.Add(l).Increment();
  request_duration_.Add(l, kDurationBuckets).Observe(Seconds(response.timing.total));
  const double size = request.content_length > 0 ? static_cast<double>(request.content_length)
                                                 : kDefaultRequestSize;
  request_size_.Add(l, kSizeBuckets).Observe(size);
  response_size_.Add(l, kSizeBuckets).Observe(static_cast<double>(response.body.size()));
}

void RequestMetrics::CountFailedDetection() { requests_total_.Add(LabelsFor(500, "GET")).Increment(); }

void RequestMetrics::Write(prom::Sink& sink) const {
  sink.Write(requests_total_.Collect());
  sink.Write(request_duration_.Collect());
  sink.Write(request_size_.Collect());
  sink.Write(response_size_.Collect());
}

}  // namespace metrics
