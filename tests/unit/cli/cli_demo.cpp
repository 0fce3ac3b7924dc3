// A program with the same option table as vantel: it parses its command line
// with the process-wide parser and prints the values it got.

#include <iostream>

#include "cli/app.h"
#include "vantel_options.h"

int main(int argc, char** argv) {
  const cli_test::VantelOptions o =
      cli_test::RegisterVantelOptions(cli::Default());
  cli::Default().ParseOrExit(argc, argv);
  std::cout << "scrape_uri=" << *o.scrape_uri << "\n"
            << "insecure=" << *o.insecure << "\n"
            << "config=" << *o.config << "\n"
            << "rate_limit_interval=" << o.rate_limit_interval->count() << "\n"
            << "rate_limit_size=" << *o.rate_limit_size << "\n"
            << "use_ratelimit=" << *o.use_ratelimit << "\n";
  return 0;
}
