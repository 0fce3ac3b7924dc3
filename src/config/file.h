#pragma once

// The configuration file: reading it (bounded) and decoding its two groups of
// keys. The file holds the keys that shape the service and the keys that name
// the page of the metrics path side by side, and each group is decoded on its
// own: a type error among the service keys must not lose a good `scrape_uri`,
// nor the other way round.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/error.h"

namespace config {

// The `log` mapping.
struct Logging {
  std::string level;
  std::string log_path;
  std::string max_size;  // a byte size, read when the log is set up
  std::chrono::nanoseconds max_age{0};

  bool operator==(const Logging&) const = default;
};

// The `probe` and `web` keys. Each is set only when the file names it: a
// key the file leaves out leaves the command line's value, or its default.
struct ProbeKeys {
  std::optional<std::chrono::nanoseconds> timeout_offset;  // probe.timeout_offset
  std::optional<int64_t> max_targets;                      // probe.max_targets
  std::optional<std::chrono::nanoseconds> series_ttl;      // probe.series_ttl
  std::optional<bool> isolated;                            // probe.isolated
  std::optional<int64_t> max_requests;                     // web.max_requests
  std::optional<int64_t> max_connections;                  // web.max_connections
  std::optional<std::chrono::nanoseconds> read_header_timeout;  // web.read_header_timeout
  std::optional<bool> incidents;                           // collect.incidents
  std::optional<std::string> statusio_api;                 // statusio.api_url
  std::optional<std::chrono::nanoseconds> idle_connection_timeout;  // probe.idle_connection_timeout
  std::optional<std::string> tls_ca_file;                  // probe.tls_ca_file

  bool operator==(const ProbeKeys&) const = default;
};

// The keys that shape the service. A fresh record is all zero; the built-in
// defaults are DefaultServiceKeys().
struct ServiceKeys {
  Logging log;               // log
  std::string address;       // address
  int64_t port = 0;          // port
  std::string metrics_path;  // metricsPath
  ProbeKeys probe;           // probe, web

  bool operator==(const ServiceKeys&) const = default;
};

// The keys that name the page the metrics path reads.
struct ScrapeKeys {
  std::string scrape_uri;  // scrape_uri
  bool insecure = false;   // insecure: read, and nothing acts on it

  bool operator==(const ScrapeKeys&) const = default;
};

const ServiceKeys& DefaultServiceKeys();

// Decodes a YAML text into a record by the file's rules: the first document
// only, unknown keys ignored, the last of repeated keys wins, null sets zero,
// type errors collected (each with its line) while decoding goes on, a syntax
// error decodes nothing. `found_document` tells whether the text held a
// document at all.
utils::Status Decode(const std::string& text, ServiceKeys& out,
                     bool* found_document = nullptr);
utils::Status Decode(const std::string& text, ScrapeKeys& out,
                     bool* found_document = nullptr);

// The whole text of the file at `path`. A configuration file is small: one
// larger than 4 MiB (or an endless one such as /dev/zero) is an error rather
// than a hang. `opened` tells whether the open succeeded.
utils::Result<std::string> ReadFile(const std::string& path, bool* opened = nullptr);

}  // namespace config
