/*
 * Runs one collection of a status page and writes what it finds into a sink. Each collection
 * builds its own HTTP client from the fixed client options and a snapshot of the read options,
 * which SetReadOptions may replace at any time under read_mu_. The client's hooks feed the shared
 * request metrics and, when asked, a trace. The collection then detects the engine, or takes a
 * named one, and dispatches to that engine's reader. A successful reading is published into
 * targets_, which keeps per-page state across collections. The process-wide failure counters are
 * written before the collection adds to them, so their increments show on the next scrape.
 */
#include "metrics/collector.h"

#include <cstdio>

#include "logger/logger.h"
#include "metrics/atlassian.h"
#include "metrics/engines.h"
#include "metrics/labels.h"
#include "metrics/statusio.h"

namespace metrics {
namespace {

// Splits the duration into whole seconds and a nanosecond remainder before converting:
// 1,500,000,000 ns gives 1 + 500,000,000 / 1e9 = 1.5.
double Seconds(std::chrono::nanoseconds d) {
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

}  // namespace

// The order of initialisation follows the order of declaration. targets_ exists before detector_
// takes its address as the engine cache, and families_ exists before the counter families register
// into it. Each family holds one unlabelled counter.
StatusPageCollector::StatusPageCollector(Options options)
    : options_(std::move(options)),
      requests_(std::make_shared<RequestMetrics>(options_.request_host)),
      targets_(options_.limits),
      detector_(options_.detection_timeout, &targets_),
      parse_failures_family_(prometheus::BuildCounter()
                                 .Name("statuspage_json_parse_failures_total")
                                 .Help("Number of errors while parsing JSON.")
                                 .Register(families_)),
      detection_failures_family_(prometheus::BuildCounter()
                                     .Name("statuspage_type_detection_failures_total")
                                     .Help("Number of errors while detecting status page type.")
                                     .Register(families_)),
      events_failures_family_(
          prometheus::BuildCounter()
              .Name("statuspage_incidents_fetch_failures_total")
              .Help("Number of failed reads of a page's incidents and maintenances.")
              .Register(families_)),
      parse_failures_(parse_failures_family_.Add({})),
      detection_failures_(detection_failures_family_.Add({})),
      events_failures_(events_failures_family_.Add({})),
      read_(options_.read) {}

void StatusPageCollector::SetReadOptions(ReadOptions read) {
  // Collections copy read_ under the same mutex, so new options reach only the collections that
  // copy them afterwards.
  std::lock_guard<std::mutex> lock(read_mu_);
  read_ = std::move(read);
}

void StatusPageCollector::Collect(prom::Sink& sink) { CollectConfigured(kNoDeadline, sink); }

void StatusPageCollector::CollectConfigured(Deadline deadline, prom::Sink& sink, bool isolated) {
  // The configured target is asked anew on every call, so a changed configuration applies from the
  // next scrape. Without a callback the URL is empty.
  const ConfiguredTarget target =
      options_.configured_target ? options_.configured_target() : ConfiguredTarget{};
  targets_.Pin(target.url);
  if (target.url.empty()) {
    logger::Warn("No target URL provided, skipping status page check");
    if (isolated) WriteCounters(sink);
    return;
  }
  // An isolated CollectPage writes no counters, so this call is where an isolated scrape of the
  // configured page gets them.
  if (isolated) WriteCounters(sink);
  CollectPage(target.url, target.origin == ConfiguredTarget::Origin::kConfigFile, deadline,
              isolated, sink);
}

void StatusPageCollector::Collect(const std::string& target, Deadline deadline,
                                  prom::Sink& sink, bool isolated,
                                  const std::shared_ptr<Trace>& trace,
                                  std::optional<Engine> named) {
  CollectPage(target, /*from_file=*/false, deadline, isolated, sink, trace, named);
}

void StatusPageCollector::WriteCounters(prom::Sink& sink) const {
  sink.Write(parse_failures_family_.Collect());
  sink.Write(detection_failures_family_.Collect());
  sink.Write(events_failures_family_.Collect());
  targets_.WriteForgotten(sink);
  requests_->Write(sink);
}

namespace {

// A read that failed because the page did not have its engine's shape, not
// because the way to it failed.
bool ShapeFailure(const utils::Error& error) {
  // An error that is both a parse error and transient counts as a failure of the way to the page,
  // not of its shape.
  return error.Is(utils::ErrorKind::kParse) && !error.Is(utils::ErrorKind::kTransient);
}

std::string Millis(std::chrono::nanoseconds d) {
  char text[32];
  // For example, 12,345,678 ns gives "12.3ms".
  std::snprintf(text, sizeof text, "%.1fms", static_cast<double>(d.count()) / 1e6);
  return text;
}

// Tells the trace of each failed attempt through the client's report, which
// still goes where it went. The trace is shared: detection's probes may
// report after the collection is over.
void TraceReports(const std::shared_ptr<Trace>& trace, httpclient::Options& options) {
  // The previous report is captured by value and still called after the trace note. Holding the
  // trace by shared_ptr keeps it alive for probe threads that report late.
  options.report = [trace, report = options.report](std::string_view line) {
    trace->Note("request failed", {{"report", std::string(line)}});
    if (report) report(line);
  };
}

// Tells the trace of each answer the client gets.
void TraceAnswers(const std::shared_ptr<Trace>& trace, httpclient::Client& client) {
  client.OnAfterResponse([trace](const httpclient::Request& req, const httpclient::Response& res) {
    // The URL is the response's effective URL when the client set one, else the one requested.
    trace->Note("request", {{"method", httpclient::MethodName(req.method)},
                            {"url", TargetText(res.effective_url.empty() ? req.url : res.effective_url)},
                            {"attempt", std::to_string(res.attempt)},
                            {"status", std::to_string(res.status)},
                            {"duration", Millis(res.timing.total)},
                            {"bytes", std::to_string(res.body.size())}});
  });
}

}  // namespace

void StatusPageCollector::CollectPage(const std::string& target, bool from_file,
                                      Deadline deadline, bool isolated, prom::Sink& sink,
                                      const std::shared_ptr<Trace>& trace,
                                      std::optional<Engine> named) {
  // A probe's page counts as given on the command line, as the metrics
  // path's does when --scrape_uri names it.
  if (from_file) {
    logger::Debugf("Using scrape_uri from config file: %s", TargetText(target));
  } else {
    logger::Debugf("Using scrape_uri from command line: %s", TargetText(target));
  }
  targets_.Collecting(target);
  // The counters go out with their values at this moment: what this
  // collection adds shows in the next one. An isolated reply has none.
  if (!isolated) WriteCounters(sink);

  // A failed read writes the page's success gauge and none of the other
  // series: what they held is no news of the page.
  auto failed = [&] {
    targets_.SetUp(target, false);
    if (isolated) {
      targets_.WriteTarget(target, sink, /*up_only=*/true);
    } else {
      targets_.WriteUp(sink);
    }
  };

  const auto start = std::chrono::steady_clock::now();
  if (trace != nullptr) {
    trace->Note("collecting", {{"target", TargetText(target)},
                               {"deadline", deadline == kNoDeadline ? std::string("none")
                                                                    : "in " + Millis(deadline - start)},
                               {"isolated", isolated ? "true" : "false"}});
  }
  ReadOptions read;
  {
    std::lock_guard<std::mutex> lock(read_mu_);
    // The options are copied under the lock, so this whole collection works from one stable
    // snapshot.
    read = read_;
  }
  httpclient::Options client_options = options_.client;
  // The client stops at whichever comes first: its configured deadline or this collection's.
  client_options.deadline = std::min(client_options.deadline, deadline);
  client_options.idle_connection_timeout = read.idle_connection_timeout;
  client_options.ca_file = read.tls_ca_file;
  // This edits client_options, so it has to run before Create consumes them.
  if (trace != nullptr) TraceReports(trace, client_options);
  auto client = httpclient::Client::Create(std::move(client_options));
  if (!client) {
    logger::Warn(logger::Fields{{"error", client.Error()}}, "Failed to fetch status page");
    failed();
    return;
  }
  (*client)->OnAfterResponse(
      [requests = requests_](const httpclient::Request& req, const httpclient::Response& res) {
        requests->Observe(req, res);
      });

  if (trace != nullptr) TraceAnswers(trace, **client);

  ReadContext ctx{target, **client, deadline};
  ctx.options = std::move(read);
  ctx.second_document_expected = targets_.ExpectsSecondDocument(target);
  bool from_cache = false;
  // A named engine skips detection and its cache, and from_cache then stays false.
  const Engine engine =
      named ? *named : detector_.Detect(target, *client, deadline, &from_cache);
  targets_.SetEngine(target, engine);
  if (trace != nullptr) {
    trace->Note("engine", {{"engine", std::string(EngineName(engine))},
                           {"from_cache", from_cache ? "true" : "false"}});
  }
  auto reading = [&]() -> utils::Result<PageReading> {
    switch (engine) {
      case Engine::kAtlassian:
        return ReadAtlassian(ctx);
      case Engine::kStatusIO:
        return ReadStatusIO(ctx);
      case Engine::kIncidentIO:
        return ReadIncidentIO(ctx);
      case Engine::kInstatus:
        return ReadInstatus(ctx);
      case Engine::kBetterStack:
        return ReadBetterStack(ctx);
      case Engine::kCachet:
        return ReadCachet(ctx);
      case Engine::kSorry:
        return ReadSorry(ctx);
      case Engine::kStatuspal:
        return ReadStatuspal(ctx);
      case Engine::kSlack:
        return ReadSlack(ctx);
      case Engine::kGoogleCloud:
        return ReadGoogleCloud(ctx);
      // kUnknown breaks out to count a detection failure in both the counter and the request
      // metrics, then returns UnknownPageReading().
      case Engine::kUnknown:
        break;
    }
    logger::Warn("Unknown status page type for URL:", TargetText(target));
    detection_failures_.Increment();
    requests_->CountFailedDetection();
    return UnknownPageReading();
  }();
  // Only a page read as its engine says whether it still has that engine.
  const bool shape_known = engine != Engine::kUnknown && (reading || ShapeFailure(reading.Error()));
  if (shape_known && targets_.NoteShape(target, reading && reading->engine_matched)) {
    logger::Info(logger::Fields{{"url", TargetText(target)}},
                 "The status page no longer reads as its engine; detecting it again");
  }
  if (trace != nullptr) {
    if (reading) {
      trace->Note("read", {{"service", reading->service},
                           {"components", std::to_string(reading->components.size())},
                           {"engine_matched", reading->engine_matched ? "true" : "false"}});
    } else {
      trace->Note("read failed", {{"error", reading.Error().Text()}});
    }
  }
  if (!reading) {
    // A failed read adds one parse failure only for kParse errors. A successful reading adds its
    // own count below.
    if (reading.Error().Is(utils::ErrorKind::kParse)) parse_failures_.Increment();
    logger::Warn(logger::Fields{{"error", reading.Error()}}, "Failed to fetch status page");
    failed();
    return;
  }
  parse_failures_.Increment(static_cast<double>(reading->parse_failures));
  if (reading->events_failed) events_failures_.Increment();
  targets_.NoteSecondDocument(target, reading->second_document);

  targets_.Publish(target, *reading);
  targets_.SetFetchDuration(target, Seconds(std::chrono::steady_clock::now() - start));
  // The up gauge follows engine_matched, so a reading that came back but did not match its engine
  // reports the page as down.
  targets_.SetUp(target, reading->engine_matched);
  // An isolated reply carries only this page's series. Otherwise every kept page's series are
  // written.
  if (isolated) {
    targets_.WriteTarget(target, sink);
  } else {
    targets_.WriteAll(sink);
  }
}

}  // namespace metrics
