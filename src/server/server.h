#pragma once

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/settings.h"
#include "exporter/config.h"
#include "prom/handler.h"
#include "prom/registry.h"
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

class Server {
 public:
  std::string Name;
  std::string Version;
  exporter::Config CommonConfig;
  std::shared_ptr<prom::Registry> promReg;
  ExitSignal exitSignal;
  std::optional<utils::Error> Error;
  Chain handlers;
  std::once_flag callback;
  config::Settings ExporterConfig;

  Server(std::string name, std::string version);
  ~Server();

  void PrintVersion() const;
  utils::MaybeError SetUp(int argc, char** argv);
  utils::MaybeError Run();
  void Stop();
  void Exit();

  // The listen address, "%s:%d" of Address and Port.
  std::string ListenAddress() const;

  // Set-up steps, public for tests.
  void parse(int argc, char** argv);
  utils::MaybeError loadConfig();
  utils::MaybeError setupLog();
  utils::MaybeError setupHttpServer();

  void handleProbe(const httplib::Request& req, httplib::Response& res);
  void healthzHandler(const httplib::Request& req, httplib::Response& res);
  const std::string& getName() const { return Name; }
  void Use(HandlerFunc step) { handlers.Use(std::move(step)); }

 private:
  Router router_;
  Handler chained_;
  std::unique_ptr<HttpServer> server_;
};

std::unique_ptr<Server> NewServer(std::string name, std::string version);

}  // namespace server
