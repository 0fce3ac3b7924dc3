#pragma once

// The pages a process has collected, with their series and detection
// answers, kept within bounds.
//
// Any caller of /probe names the page to read, so without a bound every
// made-up target would stay in the process for good. Targets are kept in
// the order they were last collected; beyond the target bound the least
// recently collected one is forgotten, and with a time-to-live so is one not
// collected for that long. Forgetting a target drops its series and its
// engine, and is logged and counted. The metrics path's page is never
// forgotten.

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "metrics/detect.h"
#include "metrics/reading.h"
#include "prom/gaugevec.h"
#include "prom/registry.h"

namespace metrics {

struct TargetLimits {
  // Distinct targets kept; 0 keeps every one.
  std::size_t max_targets = 1000;
  // A target not collected within this long is forgotten; 0 keeps it.
  std::chrono::nanoseconds ttl{0};
};

// Reads that fail because the page lacks its engine's shape, in a row,
// before the page is detected again.
inline constexpr int kShapeFailuresBeforeDetection = 3;

class Targets : public EngineCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit Targets(TargetLimits limits, Clock clock = std::chrono::steady_clock::now);
  Targets(const Targets&) = delete;
  Targets& operator=(const Targets&) = delete;

  void SetLimits(TargetLimits limits);
  // The target that is never forgotten; empty for none.
  void Pin(const std::string& target);

  // A collection of `target` starts: it becomes the most recently collected,
  // and the targets beyond the bounds are forgotten.
  void Collecting(const std::string& target);

  // The engine cache, kept with the targets so it forgets with them.
  std::optional<Engine> Find(const std::string& target) override;
  void Keep(const std::string& target, Engine engine) override;

  // Sets the page's component and overall series from `reading`. Series of
  // components the page no longer lists keep their last value. Its incident
  // and maintenance series are replaced whole by those of the reading (gone
  // when the reading has none, kept when reading them failed).
  void Publish(const std::string& target, const PageReading& reading);
  void SetFetchDuration(const std::string& target, double seconds);
  void SetUp(const std::string& target, bool up);
  // The engine the page was read as (statuspage_engine_info).
  void SetEngine(const std::string& target, Engine engine);
  // Notes whether a read found the engine's shape. True when this read made
  // kShapeFailuresBeforeDetection failures in a row: the engine is dropped,
  // so the next collection detects the page again.
  bool NoteShape(const std::string& target, bool matched);
  // Whether the page's last read needed a second document (Atlassian's
  // summary or status document), so that the next read may ask for it at
  // once, beside the first.
  void NoteSecondDocument(const std::string& target, bool needed);
  bool ExpectsSecondDocument(const std::string& target) const;

  // The component and overall families of every kept target.
  void WriteStatus(prom::Sink& sink) const;
  // Those two and the fetch durations and success gauges of every target.
  void WriteAll(prom::Sink& sink) const;
  // The success gauges of every target.
  void WriteUp(prom::Sink& sink) const;
  // The series of one target only: components, overall, fetch duration and
  // success; with `up_only`, only its success gauge.
  void WriteTarget(const std::string& target, prom::Sink& sink, bool up_only = false) const;
  // The count of forgotten targets.
  void WriteForgotten(prom::Sink& sink) const;

  std::size_t Size() const;

 private:
  // The incident and maintenance families, in the order of events_.
  enum EventFamily {
    kIncidents,
    kIncidentInfo,
    kIncidentStarted,
    kMaintenances,
    kMaintenanceInfo,
    kMaintenanceStart,
    kMaintenanceEnd,
    kEventFamilies
  };

  struct Record {
    std::optional<Engine> engine;
    std::set<prometheus::Labels> components;
    std::set<prometheus::Labels> overall;
    std::set<prometheus::Labels> events[kEventFamilies];
    bool has_fetch_duration = false;
    bool has_up = false;
    std::optional<prometheus::Labels> engine_info;
    int shape_failures = 0;
    bool second_document = false;
    // The components the last reading published, with their series: a
    // reading of the same page, names and service, sets those series again
    // without building their labels, for as long as the family's members
    // have not changed (no series dropped, so every reference is good).
    struct Published {
      std::string service;
      std::vector<std::string> names;
      std::vector<prom::GaugeVec::Gauge*> gauges;
      uint64_t members = 0;
    };
    std::optional<Published> published;
    std::chrono::steady_clock::time_point last_collected;
    std::list<std::string>::iterator order;  // its place in order_
  };

  // The record of `target`, made as the most recent when there is none (a
  // target forgotten while its own collection ran comes back with it).
  Record& Touch(const std::string& target, std::chrono::steady_clock::time_point now,
                bool collecting);
  void Forget(std::list<std::string>::iterator it, const char* reason);
  void ClearEvents(Record& record);
  // Sets the components' series through the record's published ones when
  // the reading names the same components; false when it cannot.
  bool SetPublishedAgain(Record& record, const PageReading& reading);
  void SetEvents(Record& record, const std::string& target, const std::string& service,
                 const EventsReading& events);
  prometheus::Labels UrlLabels(const std::string& target) const;

  const Clock clock_;
  prom::GaugeVec component_;
  prom::GaugeVec overall_;
  prom::GaugeVec fetch_duration_;
  prom::GaugeVec up_;
  prom::GaugeVec engine_info_;
  prom::GaugeVec events_[kEventFamilies];

  mutable std::mutex mu_;
  TargetLimits limits_;
  std::string pinned_;
  std::unordered_map<std::string, Record> records_;
  // Most recently collected first.
  std::list<std::string> order_;
  double forgotten_ = 0;
};

}  // namespace metrics
