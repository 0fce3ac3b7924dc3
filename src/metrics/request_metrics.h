#pragma once

// The histograms and counter of the exporter's own outgoing requests.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "httpclient/client.h"
#include "prom/registry.h"

namespace metrics {

class RequestMetrics {
 public:
  // `host` is the value of every series' `host` label.
  explicit RequestMetrics(std::string host);
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // Counts one response a collection's client received.
  void Observe(const httpclient::Request& request, const httpclient::Response& response);

  // Counts a detection that recognised no engine as a failed request.
  void CountFailedDetection();

  // Writes the four families, each with its values at this moment.
  void Write(prom::Sink& sink) const;

  const std::string& Host() const { return host_; }

 private:
  // Bucket counts (not cumulative) with the count of values above the last
  // bound at the end, and the sum of the values.
  template <std::size_t N>
  struct Histogram {
    std::array<std::uint64_t, N + 1> counts{};
    double sum = 0;
    void Observe(const std::array<double, N>& bounds, double value);
    prometheus::ClientMetric Snapshot(const std::array<double, N>& bounds,
                                      std::vector<prometheus::ClientMetric::Label> labels) const;
  };
  // The series of one status code and method. Kept in a short list, not a
  // map keyed by label sets: a page answers with a handful of codes, and
  // every request of every collection passes here.
  struct Series {
    int code = 0;
    httpclient::Method method = httpclient::Method::kGet;
    double requests = 0;
    // Whether a response was observed: a failed detection counts a
    // request without a response, and adds no histogram series.
    bool observed = false;
    Histogram<11> duration;
    Histogram<10> request_size;
    Histogram<10> response_size;
  };

  Series& SeriesFor(int code, httpclient::Method method);  // mu_ held
  std::vector<prometheus::ClientMetric::Label> LabelsOf(const Series& s) const;

  const std::string host_;  // already a valid label value
  mutable std::mutex mu_;
  std::vector<Series> series_;
};

}  // namespace metrics
