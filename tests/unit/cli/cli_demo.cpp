// A program with vantel's own option table: it parses its command line and
// prints the values it got.

#include <iostream>

#include "cli/app.h"
#include "app/options.h"

int main(int argc, char** argv) {
  cli::App parser;
  const app::OptionTable o(parser);
  parser.ParseOrExit(argc, argv);
  std::cout << "scrape_uri=" << o.Values().config.scrape_uri << "\n"
            << "insecure=" << o.Values().config.insecure << "\n"
            << "config=" << o.Values().config.path << "\n"
            << "rate_limit_interval=" << o.Values().rate_limit.interval.count() << "\n"
            << "rate_limit_size=" << o.Values().rate_limit.size << "\n"
            << "use_ratelimit=" << o.Values().rate_limit.enabled << "\n";
  return 0;
}
