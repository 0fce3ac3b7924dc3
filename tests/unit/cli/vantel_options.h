/*
 * Registers six options on a cli::App in a fixed order and returns the handles to their values. It
 * also builds the help text that this table is expected to produce at 80 columns. The help flag's
 * short form is set between config and rate_limit_interval, yet the expected text still lists help
 * first.
 */
#pragma once

// The program's own option table, registered in the program's order, for
// the parser tests and the demo program.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/app.h"

namespace cli_test {

// Each field keeps the shared handle returned by its registration call in RegisterVantelOptions.
struct VantelOptions {
  std::shared_ptr<std::string> scrape_uri;
  std::shared_ptr<bool> insecure;
  std::shared_ptr<std::string> config;
  std::shared_ptr<std::chrono::nanoseconds> rate_limit_interval;
  std::shared_ptr<int64_t> rate_limit_size;
  std::shared_ptr<bool> use_ratelimit;
};

inline VantelOptions RegisterVantelOptions(cli::App& app) {
  VantelOptions o;
  o.scrape_uri = cli::String(app, "scrape_uri", "Scrape URI", "", 's');
  o.insecure =
      cli::Bool(app, "insecure",
                "Ignore server certificate if using https, Default: false.");
  o.config = cli::String(app, "config", "Configuration file",
                         "/etc/mirel-exporter/vantel.yaml", 'c');
  // Gives the help flag its -h short form at this point in the registration order, which is the
  // order the help text is checked against.
  cli::SetShort(app, "help", 'h');
  o.rate_limit_interval =
      cli::Duration(app, "rate_limit_interval", "rate limit interval", "1s");
  o.rate_limit_size =
      cli::Int(app, "rate_limit_size", "rate limit size", "100");
  o.use_ratelimit = cli::Bool(app, "use_ratelimit", "use rate limit");
  return o;
}

// The help text of that table at a width of 80 columns.
inline std::string ExpectedHelp80(const std::string& program) {
  // The quoted config default is wider than the flag column. Its description therefore moves to
  // the next line at column 32, and the flag line keeps two trailing spaces.
  return "usage: " + program +
         " [<flags>]\n"
         "\n"
         "Flags:\n"
         "  -h, --help                    Show context-sensitive help (also "
         "try\n"
         "                                --help-long and --help-man).\n"
         "  -s, --scrape_uri=SCRAPE_URI   Scrape URI\n"
         "      --insecure                Ignore server certificate if using "
         "https,\n"
         "                                Default: false.\n"
         "  -c, --config=\"/etc/mirel-exporter/vantel.yaml\"  \n"
         "                                Configuration file\n"
         "      --rate_limit_interval=1s  rate limit interval\n"
         "      --rate_limit_size=100     rate limit size\n"
         "      --use_ratelimit           use rate limit\n"
         "\n";
}

}  // namespace cli_test
