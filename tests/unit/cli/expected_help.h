/*
 * Holds the expected help of the program's option table: the whole text at 80 columns and the
 * visible long options in help order. The help, arguments-file and completion tests compare
 * against these, so changing an option's name, default, text or order means changing them here as
 * well. The text shows the layout the formatter keeps: option help starts at column 33, and a flag
 * too long for that column ends its line with two spaces, with its help starting on the next line.
 * Hidden options such as --help-long appear in neither.
 */
#pragma once

// What the help of the program's option table (app/options.h) says.

#include <string>


namespace cli_test {

// The help text at a width of 80 columns.
inline std::string ExpectedHelp80(const std::string& program) {
  // The description wraps at the full 80 columns, and option help at 80 - 33 = 47. "Show
  // context-sensitive help (also try" is 37 characters, and adding " --help-long" would make 49,
  // so it wraps. A value option shows its default after "=", quoted for strings, or its name in
  // upper case when it has none.
  return "usage: " + program +
         " [<flags>]\n"
         "\n"
         "A Prometheus exporter for status pages. Engines, for /probe?engine=NAME:\n"
         "atlassian, statusio, incidentio, instatus, betterstack, cachet, sorry,\n"
         "statuspal, slack, googlecloud.\n"
         "\n"
         "Flags:\n"
         "  -h, --help                     Show context-sensitive help (also try\n"
         "                                 --help-long and --help-man).\n"
         "  -s, --scrape_uri=SCRAPE_URI    Scrape URI\n"
         "      --insecure                 Ignore server certificate if using https,\n"
         "                                 Default: false.\n"
         "  -c, --config=\"/etc/mirel-exporter/vantel.yaml\"  \n"
         "                                 Configuration file\n"
         "      --rate_limit_interval=1s   rate limit interval\n"
         "      --rate_limit_size=100      rate limit size\n"
         "      --use_ratelimit            use rate limit\n"
         "      --probe.timeout-offset=500ms  \n"
         "                                 Taken off Prometheus's scrape timeout to give\n"
         "                                 each collection's deadline.\n"
         "      --probe.max-targets=1000   Status pages whose series are kept; the least\n"
         "                                 recently collected is forgotten beyond it. 0\n"
         "                                 for no bound.\n"
         "      --probe.series-ttl=0s      Forget a status page not collected within this\n"
         "                                 long. 0 keeps it.\n"
         "      --probe.isolated           A /probe reply holds only the probed page's\n"
         "                                 series; process metrics stay on the metrics\n"
         "                                 path.\n"
         "      --probe.idle-connection-timeout=90s  \n"
         "                                 How long a page's connection stays open, idle,\n"
         "                                 for its next collection. 0 closes it with its\n"
         "                                 collection.\n"
         "      --probe.tls-ca-file=PROBE.TLS-CA-FILE  \n"
         "                                 Certificates (PEM) trusted for pages' TLS\n"
         "                                 besides the system's roots, such as a private\n"
         "                                 authority's.\n"
         "      --web.max-requests=0       Scrapes of /probe and the metrics path served\n"
         "                                 at once; more get 503. 0 for no bound.\n"
         "      --web.max-connections=512  Scrapes of /probe and the metrics path in\n"
         "                                 flight at once, running or queued; more get\n"
         "                                 503. 0 for no bound.\n"
         "      --web.read-header-timeout=10s  \n"
         "                                 Time a client has to send a request's headers;\n"
         "                                 0 for no limit.\n"
         "      --collect.incidents        Read the pages' incidents and maintenances (on\n"
         "                                 by default; --no-collect.incidents turns it\n"
         "                                 off).\n"
         "      --statusio.api-url=\"https://api.status.io\"  \n"
         "                                 Where Status.io's public status API answers.\n"
         "\n";
}

// Every visible option, one per line, in the order of the help.
inline constexpr char kOptionLines[] =
    "--help\n--scrape_uri\n--insecure\n--config\n--rate_limit_interval\n"
    "--rate_limit_size\n--use_ratelimit\n--probe.timeout-offset\n--probe.max-targets\n"
    "--probe.series-ttl\n--probe.isolated\n--probe.idle-connection-timeout\n"
    "--probe.tls-ca-file\n--web.max-requests\n--web.max-connections\n"
    "--web.read-header-timeout\n--collect.incidents\n"
    "--statusio.api-url";

}  // namespace cli_test
