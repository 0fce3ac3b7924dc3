#pragma once

// The service: its configuration, the status page collector, the routes and
// the HTTP server, from set-up to graceful stop.

#include "server/http_message.h"
#include "server/refused.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "metrics/collector.h"
#include "prom/handler.h"
#include "prom/registry.h"
#include "ratelimit/options.h"
#include "server/build_info.h"
#include "server/middleware.h"
#include "server/router.h"
#include "utils/error.h"

namespace server {

// Closed once, never written to; waiting on it blocks until it is closed.
class ExitSignal {
 public:
  void Close();
  void Wait();
  bool Closed() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

class HttpServer;

// The deadline of a collection for a scrape that carries Prometheus's
// X-Prometheus-Scrape-Timeout-Seconds: that many seconds from `now`, less
// `offset`, so the reply arrives before Prometheus gives up (half the
// timeout when the offset would leave nothing). No deadline without the
// header, or when it is not a positive number.
metrics::Deadline ScrapeDeadline(const HttpRequest& req, std::chrono::nanoseconds offset,
                                 std::chrono::steady_clock::time_point now);

// Made with std::make_shared: the connections' threads keep it alive for as
// long as they run.
class Server : public std::enable_shared_from_this<Server> {
 public:
  // An empty version becomes "1.0.0".
  Server(std::string name, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& Name() const { return name_; }
  const std::string& Version() const { return version_; }

  void PrintVersion() const;

  // Reads the configuration, switches the logger to its file, makes the
  // collector and builds the routes and the HTTP server. Logs its own
  // failures.
  utils::Status SetUp(config::Flags flags, const ratelimit::Options& rate_limit);

  // Listens for stop and reload signals and serves until Stop. A serving
  // failure is logged, kept (ServeError) and raises the exit signal.
  void Run();
  // Shuts the HTTP server down, waiting up to a second for requests being
  // answered.
  void Stop();
  // Raises the exit signal, once however often it is called.
  void Exit();
  void WaitForExit() { exit_.Wait(); }
  utils::Status ServeError() const;

  // Reads the configuration file again: a valid file replaces the running
  // configuration at once, an invalid one is logged and changes nothing.
  // What needs a restart to change is logged as such and keeps its value.
  utils::Status Reload();

  // The configuration in force.
  std::shared_ptr<const config::Config> Config() const;

 private:
  utils::Status SetUpLog(const config::Logging& log);
  utils::Status SetUpRoutes(const ratelimit::Options& rate_limit);
  void ServeMetrics(const HttpRequest& req, HttpResponse& res);
  void ServeProbe(const HttpRequest& req, HttpResponse& res);
  void ServeReload(const HttpRequest& req, HttpResponse& res);
  // Takes a place among the scrapes being served, or answers 503 and says
  // no when --web.max-requests are already in flight.
  bool Admit(const config::Config& config, HttpResponse& res);
  void Leave();
  struct LeaveOnReturn {
    Server* server;
    ~LeaveOnReturn() { server->Leave(); }
  };

  const std::string name_;
  const std::string version_;
  config::Flags flags_;

  mutable std::mutex config_mu_;
  std::shared_ptr<const config::Config> config_;
  std::mutex reload_mu_;  // one reload at a time

  std::shared_ptr<metrics::StatusPageCollector> collector_;
  BuildInfoCollector build_info_;
  RefusedCollector refused_;
  std::atomic<int64_t> in_flight_{0};

  Chain chain_;
  Router router_;
  Handler chained_;
  std::unique_ptr<HttpServer> http_;

  ExitSignal exit_;
  std::once_flag exit_once_;
  mutable std::mutex error_mu_;
  utils::Status serve_error_;
};

}  // namespace server
