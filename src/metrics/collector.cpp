#include "metrics/collector.h"

#include "logger/logger.h"
#include "metrics/atlassian.h"
#include "metrics/labels.h"
#include "metrics/statusio.h"

namespace metrics {
namespace {

double Seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

StatusPageCollector::StatusPageCollector(Options options)
    : options_(std::move(options)),
      requests_(std::make_shared<RequestMetrics>(options_.request_host)),
      detector_(options_.detection_timeout),
      parse_failures_family_(prometheus::BuildCounter()
                                 .Name("statuspage_json_parse_failures_total")
                                 .Help("Number of errors while parsing JSON.")
                                 .Register(families_)),
      detection_failures_family_(prometheus::BuildCounter()
                                     .Name("statuspage_type_detection_failures_total")
                                     .Help("Number of errors while detecting status page type.")
                                     .Register(families_)),
      fetch_duration_(
          prometheus::BuildGauge()
              .Name("statuspage_fetch_duration_seconds")
              .Help("Returns how long the service status fetch took to complete in seconds")
              .Register(families_)),
      parse_failures_(parse_failures_family_.Add({})),
      detection_failures_(detection_failures_family_.Add({})) {}

void StatusPageCollector::Collect(prom::Sink& sink) {
  const ConfiguredTarget target =
      options_.configured_target ? options_.configured_target() : ConfiguredTarget{};
  if (target.url.empty()) {
    logger::Warn("No target URL provided, skipping status page check");
    return;
  }
  CollectPage(target.url, target.origin == ConfiguredTarget::Origin::kConfigFile, kNoDeadline, sink);
}

void StatusPageCollector::Collect(const std::string& target, Deadline deadline,
                                  prom::Sink& sink) {
  CollectPage(target, /*from_file=*/false, deadline, sink);
}

void StatusPageCollector::WriteCounters(prom::Sink& sink) const {
  sink.Write(parse_failures_family_.Collect());
  sink.Write(detection_failures_family_.Collect());
  requests_->Write(sink);
}

void StatusPageCollector::CollectPage(const std::string& target, bool from_file, Deadline deadline,
                                  prom::Sink& sink) {
  // A probe's page counts as given on the command line, as the metrics
  // path's does when --scrape_uri names it.
  if (from_file) {
    logger::Debugf("Using scrape_uri from config file: %s", TargetText(target));
  } else {
    logger::Debugf("Using scrape_uri from command line: %s", TargetText(target));
  }
  // The counters go out with their values at this moment: what this
  // collection adds shows in the next one.
  WriteCounters(sink);

  const auto start = std::chrono::steady_clock::now();
  auto client = httpclient::Client::Create(options_.client);
  if (!client) {
    logger::Warn(logger::Fields{{"error", client.Error()}}, "Failed to fetch status page");
    return;
  }
  (*client)->OnAfterResponse(
      [requests = requests_](const httpclient::Request& req, const httpclient::Response& res) {
        requests->Observe(req, res);
      });

  const ReadContext ctx{target, **client, deadline};
  auto reading = [&]() -> utils::Result<PageReading> {
    switch (detector_.Detect(target, *client, deadline)) {
      case Engine::kAtlassian:
        return ReadAtlassian(ctx);
      case Engine::kStatusIO:
        return ReadStatusIO(ctx);
      case Engine::kUnknown:
        break;
    }
    logger::Warn("Unknown status page type for URL:", TargetText(target));
    detection_failures_.Increment();
    requests_->CountFailedDetection();
    return UnknownPageReading();
  }();
  if (!reading) {
    if (reading.Error().Is(utils::ErrorKind::kParse)) parse_failures_.Increment();
    logger::Warn(logger::Fields{{"error", reading.Error()}}, "Failed to fetch status page");
    return;
  }
  parse_failures_.Increment(static_cast<double>(reading->parse_failures));

  status_.Publish(*reading, target, sink);
  fetch_duration_.Add({{"status_page_url", TargetLabel(target)}})
      .Set(Seconds(std::chrono::steady_clock::now() - start));
  sink.Write(fetch_duration_.Collect());
}

}  // namespace metrics
