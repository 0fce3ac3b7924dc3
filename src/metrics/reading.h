#pragma once

// What a page reader returns: a plain reading of one status page, with the
// engine's words already on the status code scale. Readers know nothing of
// metric families; Targets::Publish turns a reading into series.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace httpclient {
class Client;
}  // namespace httpclient

namespace metrics {

// The status code scale every status gauge carries.
//   0 Unknown, 1 Operational, 2 Planned Maintenance, 3 Degraded Performance,
//   4 Partial Outage, 5 Major Outage, 6 Security Issue
using StatusCode = int;

// The engine that serves a status page.
enum class Engine {
  kUnknown = 0,
  kAtlassian = 1,
  kStatusIO = 2,
  kIncidentIO,
  kInstatus,
  kBetterStack,
  kCachet,
  kSorry,
  kStatuspal,
  kSlack,
  kGoogleCloud,
};

// When a collection must be done by; kNoDeadline when nothing bounds it
// beyond the limits of each step.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

struct ComponentReading {
  std::string name;  // as the page names it
  StatusCode status = 0;
};

// An unresolved incident, in the engine's words.
struct IncidentReading {
  std::string id;
  std::string name;
  std::string impact;
  std::string status;  // its stage: investigating, identified, monitoring, ...
  std::optional<double> started;  // Unix seconds
};

// A maintenance that is upcoming or in progress.
struct MaintenanceReading {
  std::string id;
  std::string name;
  std::string status;  // scheduled, in_progress, verifying
  std::optional<double> start;  // the planned window, Unix seconds
  std::optional<double> end;
};

// What a page says is wrong and what it plans. The counts cover every
// incident and maintenance; the lists keep at most kMaxPageEvents of each.
struct EventsReading {
  // The engine's impact words, each written even when no incident has it.
  std::vector<std::string> impacts;
  std::vector<IncidentReading> incidents;
  std::map<std::string, std::size_t> incidents_by_impact;
  std::vector<MaintenanceReading> maintenances;
  std::map<std::string, std::size_t> maintenances_by_status;
};

struct PageReading {
  std::string service;  // the page's own name for the service
  std::vector<ComponentReading> components;
  StatusCode overall = 0;
  // Documents that did not decode along the way without failing the read
  // (an overall state kept in a document of its own, say).
  std::size_t parse_failures = 0;
  // The page's incidents and maintenances. None when they were not read:
  // not asked for, or the page has no document of them; then the page has
  // no such series. With `events_failed` the document was there and could
  // not be had, and the series stay as they were.
  std::optional<EventsReading> events;
  bool events_failed = false;
  // Whether the page had its engine's shape: the engine's document decoded,
  // or its page listed components. A reading without it still publishes
  // (all Unknown), but counts as a failed read.
  bool engine_matched = true;
  // The read needed a document besides the first (Atlassian's summary or
  // status document).
  bool second_document = false;
};

// What a page of no known engine publishes: one "unknown" component and an
// overall state, both Unknown.
inline PageReading UnknownPageReading() {
  PageReading reading;
  reading.service = "unknown";
  reading.components.push_back({"unknown", 0});
  reading.overall = 0;
  reading.engine_matched = false;
  return reading;
}

// What the readers read besides components, set by the operator.
struct ReadOptions {
  bool incidents = true;
  std::string statusio_api = "https://api.status.io";
  // How long a page's connection stays open for its next collection.
  std::chrono::nanoseconds idle_connection_timeout = std::chrono::seconds(90);
  // Certificates (PEM) trusted for pages' TLS besides the system's.
  std::string tls_ca_file;
};

// What a reader works with: the page, the collection's client (every request
// goes through it, so the request metrics see them) and the collection's
// deadline.
struct ReadContext {
  const std::string& target;
  httpclient::Client& client;
  Deadline deadline = kNoDeadline;
  // Incidents and maintenances are read only when asked for.
  ReadOptions options{.incidents = false,
                      .statusio_api = {},
                      .idle_connection_timeout = ReadOptions{}.idle_connection_timeout,
                      .tls_ca_file = {}};
  // The page's last read needed a second document: this one asks for it at
  // once, beside the first, rather than after it.
  bool second_document_expected = false;
};

// Bounds on what one page read may add to the process. Series are kept for
// the life of the process and every series carries the service and component
// names, so a hostile page could otherwise grow it without limit.
//
// A page that lists more components than this is refused as a whole.
inline constexpr std::size_t kMaxPageComponents = 10000;
// Names taken from a page are cut to this many bytes (at a character
// boundary) before they become label values.
inline constexpr std::size_t kMaxPageLabelBytes = 1024;
// Incident and maintenance names are cut shorter: an alert carries them.
inline constexpr std::size_t kMaxEventNameBytes = 200;
// Incidents (and maintenances) with series of their own, per page; beyond
// them a page's incidents are counted but not listed.
inline constexpr std::size_t kMaxPageEvents = 1000;

}  // namespace metrics
