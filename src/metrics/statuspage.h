#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "exporter/registry.h"
#include "httpclient/client.h"
#include "prom/gaugevec.h"
#include "prom/registry.h"
#include "utils/error.h"

namespace metrics {

// The engine that serves a status page.
enum EngineType : int { Unknown = 0, AtlassianStatusPage = 1, StatusIO = 2 };

// The status page collector: the program's metric families, the engine
// cache, and one collection per gathering.
class StatusPage : public exporter::Metric, public std::enable_shared_from_this<StatusPage> {
 public:
  StatusPage();

  void Collect(prom::Sink& sink) override;

  // Fixes the `host` label of the request metrics from the configuration
  // file. Runs once during set-up.
  void SetHostLabel();
  const std::string& HostLabel() const { return serverHostPort; }

  // Engine detection (cache, then two concurrent probes under a time limit).
  EngineType detectStatusPageType(const std::string& target,
                                  const std::shared_ptr<httpclient::Client>& client);
  bool isStatusPageIOPage(const std::string& target, httpclient::Client& client);
  bool isStatusIOPage(const std::string& target, httpclient::Client& client);

  // The page readers: set the component and overall gauges of the page and
  // write both families to the sink.
  utils::MaybeError fetchStatusPageIO(const std::string& target, httpclient::Client& client,
                                      prom::Sink& sink);
  utils::MaybeError fetchStatusIO(const std::string& target, httpclient::Client& client,
                                  prom::Sink& sink);

  // The after-response hook of every collection's client.
  void afterResponse(const httpclient::Request& request, const httpclient::Response& response);

  // How long detection waits for the probes' answers.
  std::chrono::nanoseconds detectionTimeout{3'000'000'000};

 private:
  // Owns the families; never gathered itself (collections write the
  // families one by one, in their order).
  prometheus::Registry families_;
  prometheus::Family<prometheus::Counter>& jsonParseFailuresFamily_;
  prometheus::Family<prometheus::Counter>& typeFailuresFamily_;

 public:
  // One series per component and per page ever read: the many that seldom
  // change, kept encoded between gatherings.
  prom::GaugeVec componentStatus;
  prom::GaugeVec overallStatus;
  prometheus::Family<prometheus::Gauge>& fetchDuration;
  prometheus::Counter& jsonParseFailures;
  prometheus::Family<prometheus::Counter>& requestsTotal;
  prometheus::Family<prometheus::Histogram>& requestDuration;
  prometheus::Family<prometheus::Histogram>& requestSize;
  prometheus::Family<prometheus::Histogram>& responseSize;
  prometheus::Counter& statusPageTypeFailures;

 private:
  std::map<std::string, EngineType> statusPageTypesBuffer;
  std::mutex bufferMu_;
  std::string serverHostPort;

  void writeFamily(prom::Sink& sink, const prometheus::Collectable& family);
};

std::shared_ptr<StatusPage> NewStatusPage();

// The process-wide collector, created at program load and registered in the
// exporter registry.
std::shared_ptr<StatusPage> DefaultStatusPage();

// Label values must be valid UTF-8; invalid bytes become U+FFFD.
std::string ValidLabelValue(std::string_view value);

// The target as logs and the status_page_url label show it: its password, if
// any, redacted; requests still use the real URL.
std::string TargetText(std::string_view target);
std::string TargetLabel(std::string_view target);

}  // namespace metrics
