#pragma once

#include <memory>
#include <string>

namespace config {

// The scrape settings, read anew from the configuration file by every
// collection that needs them.
struct Settings {
  std::string ScrapeUri;
  bool Insecure = false;
};

// The command-line options this package owns (registered at program load).
std::string& ScrapeUriOption();
bool InsecureOption();

// Registers --scrape_uri and --insecure with the process-wide parser.
void RegisterOptions();

// Runs right after parsing: an invalid scrape URI is logged and dropped;
// --insecure only warns.
void CheckCommandLine();

}  // namespace config
