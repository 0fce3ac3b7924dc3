/*
 * Holds the --scrape_uri and --insecure values in shared pointers that RegisterOptions replaces
 * with the ones the command-line parser returns, so ScrapeUriOption and InsecureOption read
 * whatever parsing filled in. CheckCommandLine must run after parsing: it clears an invalid URI
 * and warns when insecure mode is on.
 */
#include "config/settings.h"

#include "cli/app.h"
#include "logger/logger.h"
#include "utils/uri.h"

namespace config {
namespace {

// A function-local static, so an empty value exists before RegisterOptions runs, whatever order
// static initialisation takes.
std::shared_ptr<std::string>& scrapeUri() {
  static std::shared_ptr<std::string> value = std::make_shared<std::string>();
  return value;
}

std::shared_ptr<bool>& insecure() {
  static std::shared_ptr<bool> value = std::make_shared<bool>(false);
  return value;
}

}  // namespace

std::string& ScrapeUriOption() { return *scrapeUri(); }
bool InsecureOption() { return *insecure(); }

void RegisterOptions() {
  scrapeUri() = cli::String(cli::Default(), "scrape_uri", "Scrape URI", "", 's');
  insecure() = cli::Bool(cli::Default(), "insecure",
                         "Ignore server certificate if using https, Default: false.");
}

void CheckCommandLine() {
  std::string& uri = ScrapeUriOption();
  if (!uri.empty()) {
    if (auto err = utils::ValidateURI(uri)) {
      logger::Warnf("Invalid scrape uri: %s", *err);
      logger::Warn("Please provide a valid scrape URI");
      uri.clear();
    }
  }
  if (InsecureOption()) {
    logger::Warn("Insecure mode enabled, this is not recommended for production use.");
  }
}

}  // namespace config
