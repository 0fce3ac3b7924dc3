#include "app/options.h"

namespace app {

OptionTable::OptionTable(cli::App& parser)
    : scrape_uri_(parser.String("scrape_uri", "Scrape URI", "", 's')),
      insecure_(parser.Bool("insecure", "Ignore server certificate if using https, Default: false.")),
      config_(parser.String("config", "Configuration file", config::kDefaultPath, 'c')),
      rate_limit_interval_(parser.Duration("rate_limit_interval", "rate limit interval", "1s")),
      rate_limit_size_(parser.Int("rate_limit_size", "rate limit size", "100")),
      use_ratelimit_(parser.Bool("use_ratelimit", "use rate limit")) {
  // The help option is the parser's own; its short form is the program's choice.
  parser.SetShort("help", 'h');
}

Options OptionTable::Values() const {
  Options o;
  o.config.path = *config_;
  o.config.scrape_uri = *scrape_uri_;
  o.config.insecure = *insecure_;
  o.rate_limit.enabled = *use_ratelimit_;
  o.rate_limit.interval = *rate_limit_interval_;
  o.rate_limit.size = *rate_limit_size_;
  return o;
}

}  // namespace app
