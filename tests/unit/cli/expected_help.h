#pragma once

// What the help of the program's option table (app/options.h) says.

#include <string>


namespace cli_test {

// The help text at a width of 80 columns.
inline std::string ExpectedHelp80(const std::string& program) {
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
