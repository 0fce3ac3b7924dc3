/*
 * Collects status page metrics for one target per gathering. It picks the target from the sink,
 * the command line or the configuration file, then writes the request and failure counter
 * families. It then detects the page's engine and hands the fetch to the matching reader, which
 * writes the component and overall families. A client hook records every HTTP response in the
 * request families under a fixed url and host label. The collector must be owned by a shared_ptr,
 * as NewStatusPage makes it, because Collect takes a weak reference to itself.
 */
#include "metrics/statuspage.h"

#include "config/settings.h"
#include "exporter/config.h"
#include "html/text.h"
#include "logger/logger.h"
#include "utils/format.h"
#include "utils/uri.h"

namespace metrics {
namespace {

// Starts with ". " so it reads as a second sentence of each help text: "Status of a service
// component. 0 - Unknown, ...".
const char* kStatusHelp =
    ". 0 - Unknown, 1 - Operational, 2 - Planned Maintenance, 3 - Degraded Performance, "
    "4 - Partial Outage, 5 - Major Outage, 6 - Security Issue";

// Latency bounds in seconds; a slower response lands only in the implicit +Inf bucket.
const prometheus::Histogram::BucketBoundaries kDurationBuckets = {
    0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
const prometheus::Histogram::BucketBoundaries kSizeBuckets = {
    1024, 2048, 5120, 10240, 102400, 512000, 1048576, 2621440, 5242880, 10485760};

// The size of a request without a body, as the request metrics count it.
constexpr double kDefaultRequestSize = 576;

// Splits off whole seconds before dividing, so the fraction keeps nanosecond detail: 2,500,000,000
// ns gives 2 + 500,000,000 / 1e9 = 2.5.
double seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) +
         static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

std::string ValidLabelValue(std::string_view s) {
  // The same replacement as the HTML layer's, so a name reads the same
  // whichever engine it came from.
  return html::ToValidUtf8(s);
}

std::string TargetText(std::string_view target) { return utils::RedactPassword(target); }

std::string TargetLabel(std::string_view target) {
  return ValidLabelValue(utils::RedactPassword(target));
}

// The references bound here point into families_, so families_ must stay declared before them.
// jsonParseFailures and statusPageTypeFailures are the single unlabelled series of their families.
StatusPage::StatusPage()
    : jsonParseFailuresFamily_(prometheus::BuildCounter()
                                   .Name("statuspage_json_parse_failures_total")
                                   .Help("Number of errors while parsing JSON.")
                                   .Register(families_)),
      typeFailuresFamily_(prometheus::BuildCounter()
                              .Name("statuspage_type_detection_failures_total")
                              .Help("Number of errors while detecting status page type.")
                              .Register(families_)),
      componentStatus("statuspage_component",
                      std::string("Status of a service component") + kStatusHelp),
      overallStatus("statuspage_overall", std::string("Overall status of a service") + kStatusHelp),
      fetchDuration(prometheus::BuildGauge()
                        .Name("statuspage_fetch_duration_seconds")
                        .Help("Returns how long the service status fetch took to complete in seconds")
                        .Register(families_)),
      jsonParseFailures(jsonParseFailuresFamily_.Add({})),
      requestsTotal(prometheus::BuildCounter()
                        .Name("vantel_requests_total")
                        .Help("How many HTTP requests processed, partitioned by status code and HTTP method.")
                        .Register(families_)),
      requestDuration(prometheus::BuildHistogram()
                          .Name("vantel_request_duration_seconds")
                          .Help("The HTTP request latencies in seconds.")
                          .Register(families_)),
      requestSize(prometheus::BuildHistogram()
                      .Name("vantel_request_size_bytes")
                      .Help("The HTTP request sizes in bytes.")
                      .Register(families_)),
      responseSize(prometheus::BuildHistogram()
                       .Name("vantel_response_size_bytes")
                       .Help("The HTTP response sizes in bytes.")
                       .Register(families_)),
      statusPageTypeFailures(typeFailuresFamily_.Add({})) {}

std::shared_ptr<StatusPage> NewStatusPage() { return std::make_shared<StatusPage>(); }

// A function-local static: the collector is made on the first call, once even under concurrent
// calls, and every later call shares it.
std::shared_ptr<StatusPage> DefaultStatusPage() {
  static const std::shared_ptr<StatusPage> page = NewStatusPage();
  return page;
}

void StatusPage::SetHostLabel() {
  exporter::Config fresh;  // all zero, not the built-in defaults
  if (exporter::Unpack(fresh)) {
    serverHostPort = "127.0.0.1:9747";
  } else {
    serverHostPort = utils::Sprintf("%s:%d", fresh.Address, fresh.Port);
  }
}

void StatusPage::writeFamily(prom::Sink& sink, const prometheus::Collectable& family) {
  sink.Write(family.Collect());
}

void StatusPage::afterResponse(const httpclient::Request& request,
                               const httpclient::Response& response) {
  // The url label is always "/probe" whatever was requested, so series split only by code, method
  // and host.
  prometheus::Labels labels = {{"code", std::to_string(response.status)},
                               {"method", httpclient::MethodName(request.method)},
                               {"url", "/probe"},
                               {"host", ValidLabelValue(serverHostPort)}};
  requestsTotal.Add(labels).Increment();
  requestDuration.Add(labels, kDurationBuckets).Observe(seconds(response.timing.total));
  // A request with no positive content length counts as kDefaultRequestSize bytes, so a bodiless
  // request observes 576.
  double size = request.content_length > 0 ? static_cast<double>(request.content_length)
                                           : kDefaultRequestSize;
  requestSize.Add(labels, kSizeBuckets).Observe(size);
  responseSize.Add(labels, kSizeBuckets).Observe(static_cast<double>(response.body.size()));
}

void StatusPage::Collect(prom::Sink& sink) {
  std::string target(sink.Target());
  // The sink's own target wins over the command-line option, which wins over the configuration
  // file.
  if (target.empty()) target = config::ScrapeUriOption();
  if (!target.empty()) {
    logger::Debugf("Using scrape_uri from command line: %s", TargetText(target));
  } else {
    config::Settings settings;
    // Reached only when neither the sink nor the command line names a target. A configuration that
    // fails to unpack or has no scrape_uri skips the collection before anything is written.
    if (exporter::Unpack(settings) || settings.ScrapeUri.empty()) {
      logger::Warn("No target URL provided, skipping status page check");
      return;
    }
    target = settings.ScrapeUri;
    logger::Debugf("Using scrape_uri from config file: %s", TargetText(target));
  }

  // Written before this collection's requests run, so the request families show what earlier
  // collections recorded.
  writeFamily(sink, jsonParseFailuresFamily_);
  writeFamily(sink, typeFailuresFamily_);
  writeFamily(sink, requestsTotal);
  writeFamily(sink, requestDuration);
  writeFamily(sink, requestSize);
  writeFamily(sink, responseSize);

  auto start = std::chrono::steady_clock::now();
  auto client = httpclient::Client::New();
  if (!client) {
    logger::Warn(logger::Fields{{"error", client.error()}}, "Failed to fetch status page");
    return;
  }
  // The hook holds only a weak reference, so a client that outlives the collector calls into
  // nothing.
  std::weak_ptr<StatusPage> self = weak_from_this();
  (*client)->OnAfterResponse([self](const httpclient::Request& req, const httpclient::Response& res) {
    if (auto page = self.lock()) page->afterResponse(req, res);
  });

  const std::string label = TargetLabel(target);
  utils::MaybeError err;
  switch (detectStatusPageType(target, *client)) {
    case AtlassianStatusPage:
      err = fetchStatusPageIO(target, **client, sink);
      break;
    case StatusIO:
      err = fetchStatusIO(target, **client, sink);
      break;
    // An undetected engine still writes zeroed gauges for service "unknown" and leaves err empty,
    // so the fetch duration below is written for it too.
    default:
      logger::Warn("Unknown status page type for URL:", TargetText(target));
      statusPageTypeFailures.Increment();
      // Records the failed detection as a synthetic 500 GET so that it shows in the request
      // counts.
      requestsTotal
          .Add({{"code", "500"}, {"method", "GET"}, {"url", "/probe"},
                {"host", ValidLabelValue(serverHostPort)}})
          .Increment();
      componentStatus.Add({{"service", "unknown"}, {"status_page_url", label}, {"component", "unknown"}})
          .Set(0);
      overallStatus.Add({{"service", "unknown"}, {"status_page_url", label}}).Set(0);
      sink.Write(componentStatus.Collect());
      sink.Write(overallStatus.Collect());
      break;
  }
  // A reader error ends the collection without setting or writing fetchDuration for this target.
  if (err) {
    logger::Warn(logger::Fields{{"error", *err}}, "Failed to fetch status page");
    return;
  }
  fetchDuration.Add({{"status_page_url", label}})
      .Set(seconds(std::chrono::steady_clock::now() - start));
  writeFamily(sink, fetchDuration);
}

}  // namespace metrics
