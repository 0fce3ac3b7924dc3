#pragma once

// The histograms and counter of the exporter's own outgoing requests.

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <string>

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
  prometheus::Labels LabelsFor(int code, const char* method) const;

  const std::string host_;  // already a valid label value
  prometheus::Registry families_;
  prometheus::Family<prometheus::Counter>& requests_total_;
  prometheus::Family<prometheus::Histogram>& request_duration_;
  prometheus::Family<prometheus::Histogram>& request_size_;
  prometheus::Family<prometheus::Histogram>& response_size_;
};

}  // namespace metrics
