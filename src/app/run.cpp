/*
 * Runs the exporter from start to end. It logs and prints the version before reading the command
 * line, then sets up the server with the parsed options. It serves on a second thread while this
 * thread waits for exit, then stops the server, joins the thread, and returns the serving error.
 */
#include "app/run.h"

#include <thread>

#include "app/options.h"
#include "cli/app.h"
#include "logger/logger.h"
#include "server/server.h"

namespace app {

utils::Status Run(const std::string& name, const std::string& version, int argc, char** argv) {
  logger::InitDefaultLog();
  auto server = std::make_shared<server::Server>(name, version);
  server->PrintVersion();

  cli::App parser;
  const OptionTable table(parser);
  parser.ParseOrExit(argc, argv);
  const Options options = table.Values();

  if (auto status = server->SetUp(options.config, options.rate_limit); !status.Ok()) {
    logger::Errorf("SetUp error: %v", status.Error());
    return status;
  }
  // The lambda captures a copy of the shared_ptr, so the serving thread keeps the server alive.
  std::thread serving([server] { server->Run(); });
  server->WaitForExit();
  server->Stop();
  serving.join();
  logger::Info("Exit exporter server completed");
  return server->ServeError();
}

}  // namespace app
