/*
 * Builds and runs the exporter's HTTP service. SetUp loads the configuration, starts logging,
 * creates the status page collector and registers the routes, the middleware chain and the HTTP
 * server; Run then serves until the listener stops. The running configuration is an immutable
 * snapshot behind config_mu_: handlers copy the pointer per request, and Reload builds a new one
 * and swaps it in. Metrics and probe requests pass an in-flight bound in Admit, and refusals are
 * counted in RefusedCollector. ExitSignal lets another thread wait for the end.
 */
#include "server/server.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <cstdio>
#include <thread>

#include "logger/filerotator.h"
#include "logger/logger.h"
#include "metrics/engines.h"
#include "server/healthz.h"
#include "server/http_server.h"
#include "server/landing.h"
#include "server/signals.h"
#include "utils/bytesize.h"

namespace server {

// closed_ is set under the lock before notifying, so a waiter can't check it, miss the change and
// sleep forever.
void ExitSignal::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ExitSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // Returns at once if Close already ran; the predicate also absorbs spurious wakeups.
  cv_.wait(lock, [this] { return closed_; });
}

bool ExitSignal::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

namespace {

// Every value of a header that may be sent several times, joined as one list.
std::string HeaderList(const HttpRequest& req, const char* name) {
  // Two Accept-Encoding headers "gzip" and "br" give "gzip, br"; none gives an empty string.
  std::string joined;
  auto range = req.headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += it->second;
  }
  return joined;
}

void SendReply(HttpResponse& res, prom::Reply reply) {
  res.status = reply.status;
  std::string content_type;
  // Content-Type is held back and passed to SetContent; every other reply header is copied into
  // the response.
  for (auto& [k, v] : reply.headers) {
    if (k == "Content-Type") {
      content_type = v;
    } else {
      res.headers.emplace(k, v);
    }
  }
  // A scrape of many series is megabytes; the server sends the encoded
  // pieces themselves rather than a copy of them.
  res.SetContent(std::move(reply.parts), content_type);
}

metrics::TargetLimits LimitsOf(const config::Probe& p) {
  return {.max_targets = static_cast<std::size_t>(p.max_targets), .ttl = p.series_ttl};
}

metrics::ReadOptions ReadOptionsOf(const config::Probe& p) {
  return {.incidents = p.incidents,
          .statusio_api = p.statusio_api,
          .idle_connection_timeout = p.idle_connection_timeout,
          .tls_ca_file = p.tls_ca_file};
}

metrics::ConfiguredTarget ConfiguredTargetOf(const config::Config& c) {
  metrics::ConfiguredTarget t;
  t.url = c.scrape_uri;
  // Every origin other than the command line maps to the config file.
  t.origin = c.scrape_uri_origin == config::TargetOrigin::kCommandLine
                 ? metrics::ConfiguredTarget::Origin::kCommandLine
                 : metrics::ConfiguredTarget::Origin::kConfigFile;
  return t;
}

}  // namespace

// The deadline is the scrape timeout header minus `offset`; a missing or unusable value means no
// deadline. from_chars must consume the whole text, so "10s" is refused, and "0", negatives, "nan"
// and "inf" fail the positive and finite tests.
metrics::Deadline ScrapeDeadline(const HttpRequest& req, std::chrono::nanoseconds offset,
                                 std::chrono::steady_clock::time_point now) {
  constexpr char kHeader[] = "X-Prometheus-Scrape-Timeout-Seconds";
  if (!req.HasHeader(kHeader)) return metrics::kNoDeadline;
  const std::string text = req.Header(kHeader);
  double seconds = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, seconds);
  if (ec != std::errc() || ptr != end || !(seconds > 0) || !std::isfinite(seconds)) {
    logger::Debug(logger::Fields{{"value", text}},
                  "Ignoring a scrape timeout that is not a positive number");
    return metrics::kNoDeadline;
  }
  // A day is beyond any scrape; the cap keeps the sums below in range.
  seconds = std::min(seconds, 86400.0);
  auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(seconds));
  // A timeout larger than the offset loses the offset; a smaller one is halved. With an offset of
  // 500ms, "10" gives 9.5 s and "0.3" gives 0.15 s.
  timeout = timeout > offset ? timeout - offset : timeout / 2;
  return now + timeout;
}

Server::Server(std::string name, std::string version)
    : name_(std::move(name)), version_(version.empty() ? "1.0.0" : std::move(version)) {}

Server::~Server() = default;

void Server::PrintVersion() const { logger::Printf("%s version: %s\n", name_, version_); }

// The pointer is copied under the lock, so a caller keeps one consistent configuration even while
// Reload swaps in another.
std::shared_ptr<const config::Config> Server::Config() const {
  std::lock_guard<std::mutex> lock(config_mu_);
  return config_;
}

utils::Status Server::ServeError() const {
  std::lock_guard<std::mutex> lock(error_mu_);
  return serve_error_;
}

utils::Status Server::SetUp(config::Flags flags, const ratelimit::Options& rate_limit) {
  flags_ = std::move(flags);
  config::CheckFlags(flags_);
  auto loaded = std::make_shared<const config::Config>(config::Load(flags_));
  if (auto status = SetUpLog(loaded->log); !status.Ok()) {
    logger::Errorf("SetUp error: %v", status.Error());
    return status;
  }
  {
    std::lock_guard<std::mutex> lock(config_mu_);
    // Stored before the collector and the routes are built, because both read it through Config().
    config_ = loaded;
  }

  metrics::StatusPageCollector::Options options;
  options.request_host = loaded->request_host;
  // The target is read through Config() on every call, so a reload is seen without rebuilding the
  // collector.
  options.configured_target = [this] { return ConfiguredTargetOf(*Config()); };
  options.limits = LimitsOf(loaded->probe);
  options.read = ReadOptionsOf(loaded->probe);
  collector_ = std::make_shared<metrics::StatusPageCollector>(std::move(options));

  if (auto status = SetUpRoutes(rate_limit); !status.Ok()) {
    logger::Errorf("SetUp error: %v", status.Error());
    return status;
  }
  if (loaded->scrape_uri_origin == config::TargetOrigin::kCommandLine) {
    logger::Info("Using command-line parameters to override configuration parameters");
  }
  return {};
}

utils::Status Server::SetUpLog(const config::Logging& log) {
  auto size = utils::ParseByteSize(log.max_size);
  if (!size) {
    logger::Errorf("Parsing log size failed: %v", size.Error());
    return size.Error();
  }
  // A size beyond what a file offset can reach means "never by size".
  int64_t max_size =
      *size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*size);
  logger::Init(std::make_shared<logger::FileRotator>(log.log_path, max_size, log.max_age),
               log.level);
  return {};
}

utils::Status Server::SetUpRoutes(const ratelimit::Options& rate_limit) {
  const auto config = Config();
  // Starts from an empty router, so the routes are exactly the ones registered here.
  router_ = Router();
  router_.Handle(config->metrics_path, [this](const HttpRequest& req, HttpResponse& res) {
    ServeMetrics(req, res);
  });
  router_.Handle("/probe", [this](const HttpRequest& req, HttpResponse& res) {
    ServeProbe(req, res);
  });
  router_.Handle("/healthz", [this](const HttpRequest& req, HttpResponse& res) {
    ServeHealthz(name_, req, res);
  });
  router_.Handle("/-/reload", [this](const HttpRequest& req, HttpResponse& res) {
    ServeReload(req, res);
  });
  if (rate_limit.enabled) {
    // The step is added only when rate limiting is enabled and the limiter was built; each refusal
    // is counted as rate_limit.
    if (auto step = Ratelimit(rate_limit.interval, rate_limit.size,
                              [this] { refused_.Count(RefusedCollector::kRateLimit); })) {
      chain_.Use(std::move(*step));
    }
  }
  const std::string address = config->ListenAddress();
  std::printf("Listening and serving %s on [%s://%s]\n", name_.c_str(), "http", address.c_str());
  std::fflush(stdout);
  // The chain runs before routing, so redirects and 404s take a token too.
  chained_ = chain_.Then([this](const HttpRequest& req, HttpResponse& res) {
    router_.Dispatch(req, res);
  });
  HttpServerOptions web;
  // max_connections is capped at INT_MAX before it is narrowed to int.
  web.max_connections = static_cast<int>(
      std::min<int64_t>(config->probe.max_connections, std::numeric_limits<int>::max()));
  web.read_header_timeout = config->probe.read_header_timeout;
  // Collections wait on the network; everything else answers at once and
  // is served beside them, whatever they are doing.
  web.may_wait = [metrics_path = config->metrics_path](const HttpRequest& req) {
    const std::string clean = CleanPath(req.path);
    return clean == "/probe" || clean == "/-/reload" || clean == metrics_path;
  };
  // Refusal reasons from the HTTP server are counted by name; names RefusedCollector doesn't know
  // are ignored.
  web.on_refused = [this](std::string_view reason) { refused_.Count(reason); };
  // The HTTP server gets a pointer to chained_, which must outlive it, and a weak pointer to this
  // Server.
  http_ = std::make_unique<HttpServer>(address, &chained_, weak_from_this(), std::move(web));

  std::vector<LandingPageLinks> links = {
      {config->metrics_path, "Metrics"},
      {"/healthz", "Health Check"},
      {"/probe?target=https://www.githubstatus.com", "Probe"},
      {"/probe?target=https://www.githubstatus.com&debug=true", "Probe with debug output"},
  };
  auto landing = LandingPageHandler::Create("", name_, links, version_);
  if (!landing) {
    logger::Errorf("Failed to create landing page: %v", landing.Error());
    return landing.Error();
  }
  auto page = std::make_shared<LandingPageHandler>(std::move(*landing));
  // The page is rendered once here and shared by every copy of the route's function.
  router_.Handle("/", [page](const HttpRequest& req, HttpResponse& res) {
    page->Serve(req, res);
  });
  auto icon = std::make_shared<Favicon>();
  router_.Handle("/favicon.ico", [icon](const HttpRequest& req, HttpResponse& res) {
    icon->Serve(req, res);
  });
  logger::Infof("Server is running on %s", address);
  return {};
}

bool Server::Admit(const config::Config& config, HttpResponse& res) {
  const int64_t limit = config.probe.max_requests;
  // fetch_add returns the count before this request. With limit 2 and two requests in flight, a
  // third sees 2, is refused and undoes its increment. A limit of zero or below never refuses, but
  // the count is still kept and is balanced by Leave.
  if (in_flight_.fetch_add(1) >= limit && limit > 0) {
    in_flight_.fetch_sub(1);
    PlainError(res, 503, "too many requests in flight; try again later");
    res.SetHeader("Retry-After", "1");
    refused_.Count(RefusedCollector::kMaxRequests);
    return false;
  }
  return true;
}

void Server::Leave() { in_flight_.fetch_sub(1); }

void Server::ServeMetrics(const HttpRequest& req, HttpResponse& res) {
  const auto config = Config();
  if (!Admit(*config, res)) return;
  const LeaveOnReturn leave{this};
  const auto deadline =
      ScrapeDeadline(req, config->probe.timeout_offset, std::chrono::steady_clock::now());
  prom::Sink sink;
  prom::CollectInto(sink, [&](prom::Sink& s) {
    collector_->CollectConfigured(deadline, s, config->probe.isolated);
  });
  // With the process-wide counters: a metrics path with no page of its own
  // writes them only when probes leave them to it.
  if (config->probe.isolated || !config->scrape_uri.empty()) {
    prom::CollectInto(sink, [this](prom::Sink& s) { refused_.Collect(s); });
  }
  SendReply(res, prom::ServeGathered(sink.Finish(), req.Header("Accept"),
                                     HeaderList(req, "Accept-Encoding")));
}

void Server::ServeProbe(const HttpRequest& req, HttpResponse& res) {
  // Parameters are checked before Admit, so a malformed request never takes an in-flight slot.
  const std::string target = req.HasParam("target") ? req.Param("target") : "";
  if (target.empty()) {
    PlainError(res, 400, "target parameter is required");
    return;
  }
  // A caller that knows the engine skips detection.
  std::optional<metrics::Engine> engine;
  if (req.HasParam("engine")) {
    const std::string name = req.Param("engine");
    engine = metrics::EngineNamed(name);
    if (!engine) {
      // The error lists every known engine name, separated by commas.
      std::string names;
      for (auto n : metrics::EngineNames()) {
        if (!names.empty()) names += ", ";
        names += n;
      }
      PlainError(res, 400, "unknown engine; engines: " + names);
      return;
    }
  }
  const auto config = Config();
  if (!Admit(*config, res)) return;
  const LeaveOnReturn leave{this};
  const auto deadline =
      ScrapeDeadline(req, config->probe.timeout_offset, std::chrono::steady_clock::now());
  // With debug=true the reply tells what the collection did, then gives
  // the metrics as text: for a person reading it, not for Prometheus.
  const bool debug = req.HasParam("debug") && req.Param("debug") == "true";
  auto trace = debug ? std::make_shared<metrics::Trace>() : nullptr;
  prom::Sink sink;
  // Build info is collected first and the target's metrics second, into the same sink.
  prom::CollectInto(sink, [this](prom::Sink& s) { build_info_.Collect(s); });
  prom::CollectInto(sink, [&](prom::Sink& s) {
    collector_->Collect(target, deadline, s, config->probe.isolated, trace, engine);
  });
  // Process-wide, like the request metrics: an isolated reply leaves it to
  // the metrics path.
  if (!config->probe.isolated) {
    prom::CollectInto(sink, [this](prom::Sink& s) { refused_.Collect(s); });
  }
  if (debug) {
    const prom::Gathered gathered = sink.Finish();
    std::string body = trace->Text();
    // A gathering error is shown in the text instead of failing the reply.
    if (!gathered.status.Ok()) body += "gathering: " + gathered.status.Error().Text() + "\n";
    body += "\n";
    body += prom::Encode(prom::Format::kText, gathered.families);
    res.status = 200;
    res.SetContent(std::move(body), "text/plain; charset=utf-8");
    return;
  }
  SendReply(res, prom::ServeGathered(sink.Finish(), req.Header("Accept"),
                                     HeaderList(req, "Accept-Encoding")));
}

void Server::ServeReload(const HttpRequest& req, HttpResponse& res) {
  // Other methods get 405 with an Allow header naming the two accepted ones.
  if (req.method != "POST" && req.method != "PUT") {
    res.SetHeader("Allow", "POST, PUT");
    PlainError(res, 405, "Only POST or PUT requests allowed");
    return;
  }
  if (auto status = Reload(); !status.Ok()) {
    PlainError(res, 500, "failed to reload config: " + status.Error().Text());
    return;
  }
  // Success is a 200 with no body.
  res.status = 200;
}

utils::Status Server::Reload() {
  // reload_mu_ serialises reloads from the HTTP route and from the signal thread, so each reload
  // starts from the last stored configuration.
  std::lock_guard<std::mutex> lock(reload_mu_);
  const auto running = Config();
  auto fresh = config::Reload(flags_, *running);
  if (!fresh) {
    logger::Error(logger::Fields{{"error", fresh.Error()}}, "Failed to reload config file");
    return fresh.Error();
  }
  config::Config next = std::move(*fresh);
  // The listener and the routes are made once; changing them would drop
  // the connections and scrapes in flight.
  if (next.ListenAddress() != running->ListenAddress()) {
    logger::Warn(logger::Fields{{"running", running->ListenAddress()},
                                {"file", next.ListenAddress()}},
                 "The listen address changes only with a restart");
    // Settings fixed at start-up are reset to their running values, so the stored configuration
    // keeps describing what is actually running.
    next.address = running->address;
    next.port = running->port;
  }
  if (next.probe.max_connections != running->probe.max_connections ||
      next.probe.read_header_timeout != running->probe.read_header_timeout) {
    logger::Warn("The connection bound and the header timeout change only with a restart");
    next.probe.max_connections = running->probe.max_connections;
    next.probe.read_header_timeout = running->probe.read_header_timeout;
  }
  if (next.metrics_path != running->metrics_path) {
    logger::Warn(
        logger::Fields{{"running", running->metrics_path}, {"file", next.metrics_path}},
        "The metrics path changes only with a restart");
    next.metrics_path = running->metrics_path;
  }
  // Logging is set up again only when its settings change; a failure returns before the collector
  // or the stored configuration is touched.
  if (next.log != running->log) {
    if (auto status = SetUpLog(next.log); !status.Ok()) {
      logger::Error(logger::Fields{{"error", status.Error()}}, "Failed to reload config file");
      return status;
    }
  }
  collector_->SetLimits(LimitsOf(next.probe));
  collector_->SetReadOptions(ReadOptionsOf(next.probe));
  {
    // The swap comes last, so handlers see either the whole old configuration or the whole new
    // one.
    std::lock_guard<std::mutex> config_lock(config_mu_);
    config_ = std::make_shared<const config::Config>(std::move(next));
  }
  logger::Infof("Reloaded config file from: %s", flags_.path);
  return {};
}

void Server::Run() {
  CatchSignals();
  std::weak_ptr<Server> weak = weak_from_this();
  // The signal thread holds only a weak pointer, so it never keeps the Server alive; once the
  // Server is gone, signals do nothing.
  std::thread([weak] {
    HandleSignals({.stop =
                       [weak] {
                         if (auto self = weak.lock()) self->Exit();
                       },
                   .reload =
                       [weak] {
                         if (auto self = weak.lock()) (void)self->Reload();
                       }});
  }).detach();
  logger::Infof("%s sucessfully setup. SetUp running.", name_);
  logger::Infof("Runing  %s", name_);
  // The error is kept for ServeError, and Exit runs after ListenAndServe returns in either case,
  // so waiters are released.
  if (auto status = http_->ListenAndServe(); !status.Ok()) {
    logger::Errorf("ListenAndServe Error: %s\n", status.Error());
    logger::Errorf("Run error: %v", status.Error());
    std::lock_guard<std::mutex> lock(error_mu_);
    serve_error_ = std::move(status);
  }
  Exit();
}

void Server::Exit() {
  // call_once makes Close run once even when both a stop signal and the end of Run call Exit.
  std::call_once(exit_once_, [this] { exit_.Close(); });
}

void Server::Stop() {
  logger::Info("Stopping Server");
  logger::LogOutput("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  // With no HTTP server the stop counts as graceful; otherwise Shutdown gets a deadline one second
  // away.
  switch (http_ ? http_->Shutdown(deadline) : HttpServer::ShutdownResult::Graceful) {
    case HttpServer::ShutdownResult::Graceful:
      logger::Info("Server gracefully stopped");
      break;
    case HttpServer::ShutdownResult::TimedOut:
      logger::Warn("Server shutdown timed out");
      break;
    case HttpServer::ShutdownResult::Failed:
      logger::Errorf("Server Shutdown Error: %s", "shutdown failed");
      break;
  }
}

}  // namespace server
