#include "run.h"

#include <thread>

#include "cli/app.h"
#include "config/settings.h"
#include "exporter/config.h"
#include "exporter/registry.h"
#include "logger/logger.h"
#include "metrics/statuspage.h"
#include "ratelimit/options.h"
#include "server/server.h"

namespace exporter {

void RegisterAtLoad() {
  config::RegisterOptions();
  RegisterConfigOption();
  Default();
  Register(metrics::DefaultStatusPage());
  ratelimit::RegisterOptions();
}

utils::MaybeError Run(const std::string& name, const std::string& version, int argc, char** argv) {
  logger::InitDefaultLog();
  // Request threads may still be running when this returns: the server is
  // never destroyed, and the process ends right after.
  server::Server* s = server::NewServer(name, version).release();
  s->PrintVersion();
  if (auto err = s->SetUp(argc, argv)) {
    logger::Errorf("SetUp error: %v", *err);
    return err;
  }
  std::thread([s] {
    if (auto err = s->Run()) {
      logger::Errorf("Run error: %v", *err);
      s->Error = err;
    }
    s->Exit();
  }).detach();
  s->exitSignal.Wait();
  s->Stop();
  logger::Info("Exit exporter server completed");
  return s->Error;
}

}  // namespace exporter
