#include "server/server.h"

#include <unistd.h>

#include <cstdio>

#include "cli/app.h"
#include "exporter/registry.h"
#include "logger/filerotator.h"
#include "logger/logger.h"
#include "metrics/statuspage.h"
#include "server/http_server.h"
#include "ratelimit/options.h"
#include "server/healthz.h"
#include "server/landing.h"
#include "utils/bytesize.h"
#include "utils/signal.h"

namespace server {

void ExitSignal::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void ExitSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return closed_; });
}

bool ExitSignal::Closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

Server::Server(std::string name, std::string version)
    : Name(std::move(name)),
      Version(version.empty() ? "1.0.0" : std::move(version)),
      CommonConfig(exporter::DefaultConfig()),
      promReg(std::make_shared<prom::Registry>()) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(std::string name, std::string version) {
  return std::make_unique<Server>(std::move(name), std::move(version));
}

void Server::PrintVersion() const { logger::Printf("%s version: %s\n", Name, Version); }

std::string Server::ListenAddress() const {
  return utils::Sprintf("%s:%d", CommonConfig.Address, CommonConfig.Port);
}

void Server::parse(int argc, char** argv) { cli::Default().ParseOrExit(argc, argv); }

utils::MaybeError Server::SetUp(int argc, char** argv) {
  parse(argc, argv);
  config::CheckCommandLine();
  metrics::DefaultStatusPage()->SetHostLabel();
  loadConfig();
  if (auto err = setupLog()) {
    logger::Errorf("SetUp error: %v", *err);
    return err;
  }
  if (auto err = setupHttpServer()) {
    logger::Errorf("SetUp error: %v", *err);
    return err;
  }
  if (auto err = exporter::Unpack(ExporterConfig)) {
    logger::Error("Failed to unpack config: ", *err);
    logger::Info("Use default config");
  }
  if (!config::ScrapeUriOption().empty()) {
    logger::Info("Using command-line parameters to override configuration parameters");
    ExporterConfig.ScrapeUri = config::ScrapeUriOption();
  }
  return std::nullopt;
}

utils::MaybeError Server::loadConfig() {
  const std::string& path = exporter::ConfigPath();
  auto text = exporter::ReadConfigFile(path);
  if (!text) {
    logger::Errorf("Failed to read config file: %v", text.error());
    logger::Info("Use default config");
    return std::nullopt;
  }
  // A file that does not decode applies none of its keys.
  exporter::Config decoded = CommonConfig;
  if (auto err = exporter::Decode(*text, decoded)) {
    logger::Errorf("Failed to parse config file: %v", *err);
    logger::Info("Use default config");
    return std::nullopt;
  }
  CommonConfig = decoded;
  logger::Infof("Loaded config file from: %s", path);
  logger::Info("CommonConfig file loaded");
  return std::nullopt;
}

utils::MaybeError Server::setupLog() {
  const auto& cfg = CommonConfig.Logging;
  auto size = utils::ParseByteSize(cfg.MaxSize);
  if (!size) {
    logger::Errorf("Parsing log size failed: %v", size.error());
    return size.error();
  }
  // A size beyond what a file offset can reach means "never by size".
  int64_t maxSize = *size > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                             : static_cast<int64_t>(*size);
  logger::Init(logger::NewFileRotator(cfg.LogPath, maxSize, cfg.MaxAge), cfg.Level);
  return std::nullopt;
}

namespace {

// Every value of a header that may be sent several times, joined as one list.
std::string headerList(const httplib::Request& req, const char* name) {
  std::string joined;
  auto range = req.headers.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) {
    if (!joined.empty()) joined += ", ";
    joined += it->second;
  }
  return joined;
}

void sendReply(httplib::Response& res, prom::Reply reply) {
  res.status = reply.status;
  std::string contentType;
  for (auto& [k, v] : reply.headers) {
    if (k == "Content-Type") {
      contentType = v;
    } else {
      res.set_header(k, v);
    }
  }
  const size_t length = reply.BodySize();
  if (length == 0) {
    res.set_content("", contentType);
    return;
  }
  // A scrape of many series is megabytes; hand the library the encoded
  // pieces themselves rather than a copy of them. The library asks for the
  // rest of the body from the offset it has reached, a piece at a time.
  struct Body {
    std::vector<std::shared_ptr<const std::string>> parts;
    size_t index = 0;  // the piece being sent
    size_t start = 0;  // the body offset where it begins
  };
  auto body = std::make_shared<Body>();
  body->parts = std::move(reply.parts);
  res.set_content_provider(length, contentType,
                           [body](size_t offset, size_t, httplib::DataSink& sink) {
                             auto& b = *body;
                             while (b.index < b.parts.size() &&
                                    offset >= b.start + b.parts[b.index]->size()) {
                               b.start += b.parts[b.index]->size();
                               ++b.index;
                             }
                             if (b.index == b.parts.size() || offset < b.start) return false;
                             const std::string& p = *b.parts[b.index];
                             const size_t at = offset - b.start;
                             return sink.write(p.data() + at, p.size() - at);
                           });
}

}  // namespace

void Server::healthzHandler(const httplib::Request& req, httplib::Response& res) {
  ServeHealthz(getName(), req, res);
}

void Server::handleProbe(const httplib::Request& req, httplib::Response& res) {
  std::string target = req.has_param("target") ? req.get_param_value("target") : "";
  if (target.empty()) {
    PlainError(res, 400, "target parameter is required");
    return;
  }
  prom::Registry registry;
  registry.Register(prom::NewBuildInfoCollector());
  exporter::RegisterPrometheus(registry);
  sendReply(res, prom::Serve(registry, req.get_header_value("Accept"),
                             headerList(req, "Accept-Encoding"), target));
}

utils::MaybeError Server::setupHttpServer() {
  exporter::RegisterPrometheus(*promReg);
  router_ = Router();
  auto reg = promReg;
  router_.Handle(CommonConfig.MetricsPath, [reg](const httplib::Request& req, httplib::Response& res) {
    sendReply(res, prom::Serve(*reg, req.get_header_value("Accept"),
                               headerList(req, "Accept-Encoding")));
  });
  router_.Handle("/probe", [this](const httplib::Request& req, httplib::Response& res) {
    handleProbe(req, res);
  });
  router_.Handle("/healthz", [this](const httplib::Request& req, httplib::Response& res) {
    healthzHandler(req, res);
  });
  if (ratelimit::UseRatelimitOption()) {
    if (auto step = Ratelimit(ratelimit::IntervalOption(), ratelimit::SizeOption())) {
      Use(std::move(*step));
    }
  }
  std::string address = ListenAddress();
  std::printf("Listening and serving %s on [%s://%s]\n", Name.c_str(), "http", address.c_str());
  std::fflush(stdout);
  // The chain runs before routing, so redirects and 404s take a token too.
  chained_ = handlers.Then([this](const httplib::Request& req, httplib::Response& res) {
    router_.Dispatch(req, res);
  });
  server_ = std::make_unique<HttpServer>(address, &chained_);

  std::vector<LandingPageLinks> links = {
      {CommonConfig.MetricsPath, "Metrics"},
      {"/healthz", "Health Check"},
      {"/probe?target=https://www.githubstatus.com", "Probe"},
  };
  auto landing = NewLandingPage("", Name, links, Version);
  if (!landing) {
    logger::Errorf("Failed to create landing page: %v", landing.error());
    return landing.error();
  }
  auto page = std::make_shared<LandingPageHandler>(std::move(*landing));
  router_.Handle("/", [page](const httplib::Request& req, httplib::Response& res) {
    page->ServeHTTP(req, res);
  });
  auto icon = std::make_shared<Favicon>(NewFavicon());
  router_.Handle("/favicon.ico", [icon](const httplib::Request& req, httplib::Response& res) {
    icon->ServeHTTP(req, res);
  });
  logger::Infof("Server is running on %s", address);
  return std::nullopt;
}

utils::MaybeError Server::Run() {
  std::thread([this] { utils::HandleSignals([this] { Exit(); }); }).detach();
  logger::Infof("%s sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  %s", Name);
  auto err = server_->ListenAndServe();
  if (err) {
    logger::Errorf("ListenAndServe Error: %s\n", *err);
    return err;
  }
  return std::nullopt;
}

void Server::Exit() {
  std::call_once(callback, [this] { exitSignal.Close(); });
}

void Server::Stop() {
  logger::Info("Stopping Server");
  logger::LogOutput("Shutting down server...");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(1000000000);
  switch (server_ ? server_->Shutdown(deadline) : HttpServer::ShutdownResult::Graceful) {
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
