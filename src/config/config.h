#pragma once

// The service's configuration: built-in defaults, overlaid by the
// configuration file, overlaid by the command line. The file is read once at
// start and again only when the operator asks for a reload.

#include <chrono>
#include <cstdint>
#include <string>

#include "config/file.h"
#include "utils/error.h"

namespace config {

inline constexpr char kDefaultPath[] = "/etc/mirel-exporter/vantel.yaml";

// How /probe and the metrics path serve many pages.
struct Probe {
  // Taken off Prometheus's scrape timeout to give the collection's deadline.
  std::chrono::nanoseconds timeout_offset = std::chrono::milliseconds(500);
  // Pages kept (series and detection answer); 0 keeps every one.
  int64_t max_targets = 1000;
  // A page not collected within this long is forgotten; 0 keeps it.
  std::chrono::nanoseconds series_ttl{0};
  // A /probe reply holds only the probed page's series.
  bool isolated = false;
  // Scrapes of /probe and the metrics path served at once; 0 for no bound.
  int64_t max_requests = 0;
  // Scrapes in flight at once, running or queued (more get 503); 0 for no
  // bound. Read when the listener is made.
  int64_t max_connections = 512;
  // The time a client has to send a request's headers; 0 for none. Read
  // when the listener is made.
  std::chrono::nanoseconds read_header_timeout = std::chrono::seconds(10);
  // Read incidents and maintenances.
  bool incidents = true;
  // Where Status.io's public status API answers.
  std::string statusio_api = "https://api.status.io";
  // Certificates (PEM) trusted for pages' TLS besides the system's roots.
  std::string tls_ca_file;
  // How long a page's connection stays open, idle, for the next collection;
  // 0 closes it with its collection.
  std::chrono::nanoseconds idle_connection_timeout = std::chrono::seconds(90);

  bool operator==(const Probe&) const = default;
};

// What the command line says about the configuration.
struct Flags {
  std::string path = kDefaultPath;  // --config
  std::string scrape_uri;           // --scrape_uri; empty when not given
  bool insecure = false;            // --insecure
  // The --probe.* and --web.max-requests options given on the command
  // line; they override the file.
  ProbeKeys probe_given;
};

// Where the page of the metrics path came from; the collection's log line
// says which.
enum class TargetOrigin { kNone, kCommandLine, kConfigFile };

// What the file and the command line say, as one record.
struct Config {
  Logging log;
  std::string address;
  int64_t port = 0;
  std::string metrics_path;
  // The page the metrics path reads: the command line's, else the file's.
  std::string scrape_uri;
  TargetOrigin scrape_uri_origin = TargetOrigin::kNone;
  bool insecure = false;  // the file's `insecure`: read, and nothing acts on it
  // The command line's where given, else the file's, else the defaults.
  Probe probe;
  // The file these came from.
  std::string path;
  // The `host` label of the request metrics: the file's own address and port
  // (":0" without a file, "127.0.0.1:9747" when the file cannot be read or
  // decoded), whatever the service listens on.
  std::string request_host;

  // "address:port", the address the service listens on.
  std::string ListenAddress() const;
};

// Checks the command line once it is parsed: an invalid scrape URI is logged
// and dropped; --insecure only warns.
void CheckFlags(Flags& flags);

// Reads the file named by `flags` and builds the configuration. Problems with
// the file are logged and never fatal: the built-in defaults stand in for
// what could not be read or decoded.
Config Load(const Flags& flags);

// Reads the file again, for a reload while serving. Unlike at start, a file
// that cannot be read or decoded is an error and nothing of it is taken.
// `request_host` stays as the start fixed it.
utils::Result<Config> Reload(const Flags& flags, const Config& running);

}  // namespace config
