/*
 * Builds the running configuration in three layers: built-in defaults, then the YAML file's
 * service and scrape keys, then the command-line flags. Load and Reload both read the text with
 * ReadFile and decode it twice, once as ServiceKeys and once as ScrapeKeys. Both then pass the two
 * records and the flags to Compose, which overlays the probe settings key by key through
 * ComposeProbe. Load logs each failure and falls back to defaults, while Reload returns the first
 * error. The request host label is worked out only by Load, and Reload copies it from the running
 * configuration.
 */
#include "config/config.h"

#include <algorithm>

#include "logger/logger.h"
#include "utils/file.h"
#include "utils/format.h"
#include "utils/uri.h"

namespace config {
namespace {

// The `host` label when the file exists but cannot be read or decoded.
constexpr char kFallbackRequestHost[] = "127.0.0.1:9747";

// The first of the command line's and the file's that is set, else `fallback`.
template <typename T>
T First(const std::optional<T>& given, const std::optional<T>& file, T fallback) {
  // Precedence goes by presence, not value: a flag given as 0 or false still beats the file.
  if (given) return *given;
  if (file) return *file;
  return fallback;
}

Probe ComposeProbe(const ProbeKeys& file, const ProbeKeys& given) {
  const Probe defaults;
  Probe p;
  p.timeout_offset = First(given.timeout_offset, file.timeout_offset, defaults.timeout_offset);
  p.max_targets = First(given.max_targets, file.max_targets, defaults.max_targets);
  p.series_ttl = First(given.series_ttl, file.series_ttl, defaults.series_ttl);
  p.isolated = First(given.isolated, file.isolated, defaults.isolated);
  p.max_requests = First(given.max_requests, file.max_requests, defaults.max_requests);
  p.max_connections =
      First(given.max_connections, file.max_connections, defaults.max_connections);
  p.read_header_timeout =
      First(given.read_header_timeout, file.read_header_timeout, defaults.read_header_timeout);
  p.incidents = First(given.incidents, file.incidents, defaults.incidents);
  p.statusio_api = First(given.statusio_api, file.statusio_api, defaults.statusio_api);
  p.idle_connection_timeout = First(given.idle_connection_timeout, file.idle_connection_timeout,
                                    defaults.idle_connection_timeout);
  if (p.idle_connection_timeout < std::chrono::nanoseconds::zero()) p.idle_connection_timeout = {};
  p.tls_ca_file = First(given.tls_ca_file, file.tls_ca_file, defaults.tls_ca_file);
  // Negative bounds mean none, as 0 does.
  p.max_targets = std::max<int64_t>(0, p.max_targets);
  // Clamping runs after precedence, so a negative flag still overrides the file and then ends as
  // 0. For example, --web.max-requests of -5 gives 0, which means no bound.
  p.max_requests = std::max<int64_t>(0, p.max_requests);
  p.max_connections = std::max<int64_t>(0, p.max_connections);
  if (p.read_header_timeout < std::chrono::nanoseconds::zero()) p.read_header_timeout = {};
  if (p.series_ttl < std::chrono::nanoseconds::zero()) p.series_ttl = {};
  if (p.timeout_offset < std::chrono::nanoseconds::zero()) p.timeout_offset = {};
  return p;
}

// Only probe settings take flags here; log, address, port and metrics path come from the file or
// the defaults alone.
Config Compose(const ServiceKeys& service, const ScrapeKeys& scrape, const Flags& flags) {
  Config c;
  c.probe = ComposeProbe(service.probe, flags.probe_given);
  c.log = service.log;
  c.address = service.address;
  c.port = service.port;
  c.metrics_path = service.metrics_path;
  // The file's insecure key is copied; flags.insecure is not read here.
  c.insecure = scrape.insecure;
  c.path = flags.path;
  // CheckFlags clears an invalid URI, so the file's URI is used instead; with neither, scrape_uri
  // stays empty and its origin stays kNone.
  if (!flags.scrape_uri.empty()) {
    c.scrape_uri = flags.scrape_uri;
    c.scrape_uri_origin = TargetOrigin::kCommandLine;
  } else if (!scrape.scrape_uri.empty()) {
    c.scrape_uri = scrape.scrape_uri;
    c.scrape_uri_origin = TargetOrigin::kConfigFile;
  }
  return c;
}

// The host label reads the file's own address and port into a record that
// starts at zero, not at the defaults: an address or port the file leaves
// out shows as empty or 0.
std::string RequestHost(const std::string& text) {
  // Example: a file holding only "port: 9000" gives ":9000", and a file holding only comments has
  // no document and gives the fallback.
  ServiceKeys own;
  bool found = false;
  if (!Decode(text, own, &found).Ok() || !found) return kFallbackRequestHost;
  return utils::Sprintf("%s:%d", own.address, own.port);
}

}  // namespace

std::string Config::ListenAddress() const { return utils::Sprintf("%s:%d", address, port); }

void CheckFlags(Flags& flags) {
  if (!flags.scrape_uri.empty()) {
    if (auto status = utils::ValidateURI(flags.scrape_uri); !status.Ok()) {
      logger::Warnf("Invalid scrape uri: %s", status.Error());
      logger::Warn("Please provide a valid scrape URI");
      flags.scrape_uri.clear();
    }
  }
  if (flags.insecure) {
    logger::Warn("Insecure mode enabled, this is not recommended for production use.");
  }
}

Config Load(const Flags& flags) {
  // Checked before the read, so a file that exists but cannot be read can be told apart from one
  // that is absent.
  const bool exists = utils::FileExists(flags.path);
  auto text = ReadFile(flags.path);
  if (!text) {
    logger::Errorf("Failed to read config file: %v", text.Error());
    logger::Info("Use default config");
    Config c = Compose(DefaultServiceKeys(), ScrapeKeys{}, flags);
    c.request_host = exists ? kFallbackRequestHost : ":0";
    return c;
  }

  // A file whose service keys do not decode applies none of them.
  ServiceKeys service = DefaultServiceKeys();
  if (auto status = Decode(*text, service); !status.Ok()) {
    logger::Errorf("Failed to parse config file: %v", status.Error());
    logger::Info("Use default config");
    // A failed decode may have written some fields, so they are replaced by the defaults rather
    // than kept.
    service = DefaultServiceKeys();
  } else {
    logger::Infof("Loaded config file from: %s", flags.path);
    logger::Info("CommonConfig file loaded");
  }

  ScrapeKeys scrape;
  bool found = false;
  utils::Status status = Decode(*text, scrape, &found);
  // An empty or comment-only file decodes without error, but here it is reported as EOF and leaves
  // the scrape keys empty; the service pass above accepted it quietly.
  if (status.Ok() && !found) status = utils::Error("EOF");
  if (!status.Ok()) {
    logger::Error("Failed to unpack config: ", status.Error());
    logger::Info("Use default config");
    scrape = ScrapeKeys{};
  }
  Config c = Compose(service, scrape, flags);
  c.request_host = RequestHost(*text);
  return c;
}

// Unlike Load, an empty or comment-only file is not an error here, because found is not asked for.
utils::Result<Config> Reload(const Flags& flags, const Config& running) {
  auto text = ReadFile(flags.path);
  if (!text) return text.Error();
  ServiceKeys service = DefaultServiceKeys();
  if (auto status = Decode(*text, service); !status.Ok()) return status.Error();
  ScrapeKeys scrape;
  if (auto status = Decode(*text, scrape); !status.Ok()) return status.Error();
  Config c = Compose(service, scrape, flags);
  c.request_host = running.request_host;
  return c;
}

}  // namespace config
