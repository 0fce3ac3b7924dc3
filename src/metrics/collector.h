#pragma once

// The status page collector: one collection reads one page and writes the
// exporter's families into the gathering.
//
//   collector → detection → the engine's reader → publish → the sink

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "httpclient/client.h"
#include "metrics/detect.h"
#include "metrics/reading.h"
#include "metrics/request_metrics.h"
#include "metrics/targets.h"
#include "metrics/trace.h"
#include "prom/registry.h"

namespace metrics {

// The page a scrape of the metrics path reads, and where it was configured.
struct ConfiguredTarget {
  enum class Origin { kCommandLine, kConfigFile };
  std::string url;  // empty when none is configured
  Origin origin = Origin::kConfigFile;
};

class StatusPageCollector : public prom::Collector {
 public:
  struct Options {
    // The `host` label of the request metrics.
    std::string request_host;
    // The page of the metrics path, asked anew on each such collection.
    std::function<ConfiguredTarget()> configured_target;
    // How long detection waits for its probes.
    std::chrono::nanoseconds detection_timeout = std::chrono::seconds(3);
    // The settings of each collection's client.
    httpclient::Options client;
    // How many pages, and for how long, the collector keeps.
    TargetLimits limits;
    // What the readers read besides components.
    ReadOptions read;
  };

  explicit StatusPageCollector(Options options);
  StatusPageCollector(const StatusPageCollector&) = delete;
  StatusPageCollector& operator=(const StatusPageCollector&) = delete;

  // One collection of the page at `target`, to be done by `deadline`.
  // Whatever happens to the page, the collection writes what it has into
  // `sink` and never fails the gathering. Without `isolated` it writes the
  // process-wide counters and the series of every kept page; with it, only
  // the series of this page.
  // With `trace`, the collection also tells what it did there. With
  // `named`, the page is read as that engine without detection.
  void Collect(const std::string& target, Deadline deadline, prom::Sink& sink,
               bool isolated = false, const std::shared_ptr<Trace>& trace = nullptr,
               std::optional<Engine> named = std::nullopt);

  // A collection of the configured page, for the metrics path; without one
  // it writes nothing but, when `isolated`, the process-wide counters (the
  // one place they appear then).
  void CollectConfigured(Deadline deadline, prom::Sink& sink, bool isolated = false);

  // CollectConfigured without a deadline (prom::Collector).
  void Collect(prom::Sink& sink) override;

  // New bounds apply from the next collection on.
  void SetLimits(TargetLimits limits) { targets_.SetLimits(limits); }
  void SetReadOptions(ReadOptions read);
  std::size_t KeptTargets() const { return targets_.Size(); }

  // The request metrics, which each collection's client feeds (and which a
  // detection probe still running keeps alive).
  std::shared_ptr<const RequestMetrics> Requests() const { return requests_; }

 private:
  void CollectPage(const std::string& target, bool from_file, Deadline deadline, bool isolated,
                   prom::Sink& sink, const std::shared_ptr<Trace>& trace = nullptr,
                   std::optional<Engine> named = std::nullopt);
  void WriteCounters(prom::Sink& sink) const;

  const Options options_;
  // Shared with the clients' hooks, which may outlive a collection.
  const std::shared_ptr<RequestMetrics> requests_;
  Targets targets_;  // before the detector, which keeps its answers there
  Detector detector_;
  prometheus::Registry families_;  // owns the families below
  prometheus::Family<prometheus::Counter>& parse_failures_family_;
  prometheus::Family<prometheus::Counter>& detection_failures_family_;
  prometheus::Family<prometheus::Counter>& events_failures_family_;
  prometheus::Counter& parse_failures_;
  prometheus::Counter& detection_failures_;
  prometheus::Counter& events_failures_;
  mutable std::mutex read_mu_;
  ReadOptions read_;
};

}  // namespace metrics
