/*
 * Declares every command-line option on a cli::App and, after the parse, copies the values into
 * the Options record that server set-up takes. The constructor registers each option and keeps the
 * shared handle it returns. The scrape, config and rate-limit values are copied as they stand,
 * defaults included. Each probe, web, collect and statusio value is copied into probe_given only
 * when the parser reports that the user wrote it; otherwise that field stays as Options
 * default-constructs it. The table holds a reference to the parser, so Values must run after the
 * parse and while the parser lives.
 */
#include "app/options.h"

#include "metrics/engines.h"

namespace app {

// Members are initialised in their declaration order, so options are registered in the order
// options.h lists them, which is the order the help shows. Defaults are text the parser reads at
// registration; a bad one is only reported by the first parse. parser_ is bound last, once every
// option exists.
OptionTable::OptionTable(cli::App& parser)
    : scrape_uri_(parser.String("scrape_uri", "Scrape URI", "", 's')),
      insecure_(parser.Bool("insecure", "Ignore server certificate if using https, Default: false.")),
      config_(parser.String("config", "Configuration file", config::kDefaultPath, 'c')),
      rate_limit_interval_(parser.Duration("rate_limit_interval", "rate limit interval", "1s")),
      rate_limit_size_(parser.Int("rate_limit_size", "rate limit size", "100")),
      use_ratelimit_(parser.Bool("use_ratelimit", "use rate limit")),
      timeout_offset_(parser.Duration(
          "probe.timeout-offset",
          "Taken off Prometheus's scrape timeout to give each collection's deadline.", "500ms")),
      max_targets_(parser.Int("probe.max-targets",
                              "Status pages whose series are kept; the least recently collected "
                              "is forgotten beyond it. 0 for no bound.",
                              "1000")),
      series_ttl_(parser.Duration("probe.series-ttl",
                                  "Forget a status page not collected within this long. 0 keeps "
                                  "it.",
                                  "0s")),
      isolated_(parser.Bool("probe.isolated",
                            "A /probe reply holds only the probed page's series; process metrics "
                            "stay on the metrics path.")),
      idle_connection_timeout_(parser.Duration(
          "probe.idle-connection-timeout",
          "How long a page's connection stays open, idle, for its next collection. 0 closes "
          "it with its collection.",
          "90s")),
      tls_ca_file_(parser.String("probe.tls-ca-file",
                                 "Certificates (PEM) trusted for pages' TLS besides the "
                                 "system's roots, such as a private authority's.",
                                 "")),
      max_requests_(parser.Int("web.max-requests",
                               "Scrapes of /probe and the metrics path served at once; more get "
                               "503. 0 for no bound.",
                               "0")),
      max_connections_(parser.Int("web.max-connections",
                                  "Scrapes of /probe and the metrics path in flight at once, "
                                  "running or queued; more get 503. 0 for no bound.",
                                  "512")),
      read_header_timeout_(parser.Duration("web.read-header-timeout",
                                           "Time a client has to send a request's headers; "
                                           "0 for no limit.",
                                           "10s")),
      incidents_(parser.Bool("collect.incidents",
                             "Read the pages' incidents and maintenances (on by default; "
                             "--no-collect.incidents turns it off).",
                             true, 0)),
      statusio_api_(parser.String("statusio.api-url",
                                  "Where Status.io's public status API answers.",
                                  "https://api.status.io")),
      parser_(parser) {
  // Users name engines in /probe?engine=NAME; the help says which exist.
  std::string names;
  // Joins the engine names with ", ", so the names x and y give "x, y". The empty check keeps a
  // separator off the front; no engines gives an empty list.
  for (auto name : metrics::EngineNames()) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  // The help prints this paragraph between the usage line and the flags.
  parser.SetDescription("A Prometheus exporter for status pages. Engines, for /probe?engine=NAME: " +
                        names + ".");
  // The help option is the parser's own; its short form is the program's choice.
  parser.SetShort("help", 'h');
}

// The handles hold the registration defaults until a parse succeeds, and that parse's values
// afterwards.
Options OptionTable::Values() const {
  Options o;
  o.config.path = *config_;
  o.config.scrape_uri = *scrape_uri_;
  o.config.insecure = *insecure_;
  // These are copied whether written or not. The declared defaults "1s" and "100" reach
  // rate_limit, and use_ratelimit is false unless given.
  o.rate_limit.enabled = *use_ratelimit_;
  o.rate_limit.interval = *rate_limit_interval_;
  o.rate_limit.size = *rate_limit_size_;
  // Given looks options up by the same literal names used at registration. A name spelled
  // differently here would make Given return false, and the value would never be copied.
  auto& given = o.config.probe_given;
  if (parser_.Given("probe.timeout-offset")) given.timeout_offset = *timeout_offset_;
  if (parser_.Given("probe.max-targets")) given.max_targets = *max_targets_;
  if (parser_.Given("probe.series-ttl")) given.series_ttl = *series_ttl_;
  // Given is also true for --no-probe.isolated, so an explicit false is kept apart from an
  // unwritten option.
  if (parser_.Given("probe.isolated")) given.isolated = *isolated_;
  if (parser_.Given("probe.idle-connection-timeout")) {
    given.idle_connection_timeout = *idle_connection_timeout_;
  }
  if (parser_.Given("probe.tls-ca-file")) given.tls_ca_file = *tls_ca_file_;
  if (parser_.Given("web.max-requests")) given.max_requests = *max_requests_;
  if (parser_.Given("web.max-connections")) given.max_connections = *max_connections_;
  if (parser_.Given("web.read-header-timeout")) given.read_header_timeout = *read_header_timeout_;
  // The switch defaults to true. Writing --no-collect.incidents records false as given, and
  // --collect.incidents records true as given.
  if (parser_.Given("collect.incidents")) given.incidents = *incidents_;
  if (parser_.Given("statusio.api-url")) given.statusio_api = *statusio_api_;
  return o;
}

}  // namespace app
