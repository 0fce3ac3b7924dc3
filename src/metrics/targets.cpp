/*
 * Keeps, per status page target, a record of every series published for it, so all of a page's
 * series can be written alone or removed together. The per-target setters take the mutex and go
 * through Touch, which creates the record on first use. Only Collecting, called when a collection
 * starts, refreshes a target's place in the recency list and then trims the oldest targets by
 * time-to-live and by count through Forget. Publish turns a page reading into component, overall
 * and event gauges, reusing cached gauge pointers when the component names are unchanged.
 * WriteTarget copies label sets under the lock and collects outside it.
 */
#include "metrics/targets.h"

#include <iterator>
#include <utility>

#include "logger/logger.h"
#include "metrics/engines.h"
#include "metrics/labels.h"

namespace metrics {
namespace {

// Same help suffix as the StatusPage collector's, so both write identical help texts for
// statuspage_component and statuspage_overall.
const char* kStatusHelp =
    ". 0 - Unknown, 1 - Operational, 2 - Planned Maintenance, 3 - Degraded Performance, "
    "4 - Partial Outage, 5 - Major Outage, 6 - Security Issue";

}  // namespace

Targets::Targets(TargetLimits limits, Clock clock)
    : clock_(std::move(clock)),
      component_("statuspage_component", std::string("Status of a service component") + kStatusHelp),
      overall_("statuspage_overall", std::string("Overall status of a service") + kStatusHelp),
      fetch_duration_("statuspage_fetch_duration_seconds",
                      "Returns how long the service status fetch took to complete in seconds"),
      up_("statuspage_up", "Whether the last read of the status page succeeded (1) or failed (0)."),
      engine_info_("statuspage_engine_info", "The engine that serves the status page."),
      events_{{"statuspage_incidents", "Number of unresolved incidents, by impact."},
              {"statuspage_incident_info",
               "An unresolved incident (value 1) with its name, impact and stage."},
              {"statuspage_incident_started_timestamp_seconds",
               "When the incident started, in Unix seconds."},
              {"statuspage_maintenances", "Number of scheduled maintenances, by stage."},
              {"statuspage_maintenance_info",
               "An upcoming or ongoing maintenance (value 1) with its name and stage."},
              {"statuspage_maintenance_start_timestamp_seconds",
               "Planned start of the maintenance, in Unix seconds."},
              {"statuspage_maintenance_end_timestamp_seconds",
               "Planned end of the maintenance, in Unix seconds."}},
      limits_(limits) {}

// New limits take effect at the next Collecting call, the only touch that trims.
void Targets::SetLimits(TargetLimits limits) {
  std::lock_guard<std::mutex> lock(mu_);
  limits_ = limits;
}

// The pinned target is never forgotten by Touch's limits.
void Targets::Pin(const std::string& target) {
  std::lock_guard<std::mutex> lock(mu_);
  pinned_ = target;
}

prometheus::Labels Targets::UrlLabels(const std::string& target) const {
  return {{"status_page_url", TargetLabel(target)}};
}

// Returns the target's record, creating it at the front of order_ if new. A touch that is not
// collecting keeps the record's place and last_collected, so only collections count as use for the
// time-to-live.
Targets::Record& Targets::Touch(const std::string& target,
                                std::chrono::steady_clock::time_point now, bool collecting) {
  auto [it, made] = records_.try_emplace(target);
  Record& record = it->second;
  if (made) {
    order_.push_front(target);
    record.order = order_.begin();
  } else if (collecting) {
    // splice moves the node without invalidating record.order, so the stored iterator stays good.
    order_.splice(order_.begin(), order_, record.order);
  }
  if (made || collecting) record.last_collected = now;
  // The bounds are kept when a collection starts; the steps of one
  // collection only touch its own record (one forgotten while its
  // collection ran comes back, and the next collection trims again).
  if (!collecting) return record;

  // Older targets first; the one being touched and the pinned one stay.
  auto forget_from_back = [&](auto should_forget, const char* reason) {
    // `next` is the one after the candidate: erasing the candidate leaves it
    // valid.
    for (auto next = order_.end(); next != order_.begin();) {
      // The walk starts at the oldest target. Skipping the touched and pinned ones means the count
      // can stay above max_targets when only they remain.
      const auto candidate = std::prev(next);
      if (*candidate == target || *candidate == pinned_) {
        next = candidate;
        continue;
      }
      const auto verdict = should_forget(records_.at(*candidate));
      if (!verdict.has_value()) break;  // and so is every newer one
      if (!*verdict) {
        next = candidate;
        continue;
      }
      // Forget erases the candidate from order_. next is untouched, so the loop steps back from it
      // again.
      Forget(candidate, reason);
    }
  };
  // A zero or negative ttl turns the time-to-live off; a max_targets of 0 turns the count limit
  // off.
  if (limits_.ttl > std::chrono::nanoseconds::zero()) {
    forget_from_back(
        [&](const Record& r) -> std::optional<bool> {
          // order_ runs by last collection, so the first target still within the time-to-live ends
          // the walk. E.g. with a ttl of 5 min, targets collected 7 and 6 minutes ago are
          // forgotten, and one collected 2 minutes ago stops it.
          if (now - r.last_collected < limits_.ttl) return std::nullopt;
          return true;
        },
        "not collected within the series time-to-live");
  }
  if (limits_.max_targets > 0) {
    forget_from_back(
        [&](const Record&) -> std::optional<bool> {
          // Removes oldest first until the count fits. With max_targets 2 and records A (oldest),
          // B and the touched C, A goes and the size of 2 stops the walk.
          if (records_.size() <= limits_.max_targets) return std::nullopt;
          return true;
        },
        "more targets than the target limit");
  }
  return record;
}

// Removes from the families every series the record lists and counts the target in forgotten_. The
// list node is erased even when no record is found.
void Targets::Forget(std::list<std::string>::iterator it, const char* reason) {
  auto found = records_.find(*it);
  if (found != records_.end()) {
    const Record& r = found->second;
    for (const auto& labels : r.components) component_.Remove(labels);
    for (const auto& labels : r.overall) overall_.Remove(labels);
    for (int f = 0; f < kEventFamilies; ++f) {
      for (const auto& labels : r.events[f]) events_[f].Remove(labels);
    }
    const auto url = UrlLabels(*it);
    if (r.has_fetch_duration) fetch_duration_.Remove(url);
    if (r.has_up) up_.Remove(url);
    if (r.engine_info) engine_info_.Remove(*r.engine_info);
    logger::Warn(logger::Fields{{"url", TargetText(*it)}, {"reason", reason}},
                 "Forgetting the series of a status page");
    forgotten_ += 1;
    records_.erase(found);
  }
  order_.erase(it);
}

void Targets::Collecting(const std::string& target) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Touch(target, now, /*collecting=*/true);
}

std::optional<Engine> Targets::Find(const std::string& target) {
  std::lock_guard<std::mutex> lock(mu_);
  // The engine is optional in the record; NoteShape clears it, so a known target can still answer
  // nullopt.
  if (auto it = records_.find(target); it != records_.end()) return it->second.engine;
  return std::nullopt;
}

void Targets::Keep(const std::string& target, Engine engine) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Touch(target, now, /*collecting=*/false).engine = engine;
}

void Targets::Publish(const std::string& target, const PageReading& reading) {
  const std::string service = PageLabelValue(reading.service);
  const std::string url = TargetLabel(target);
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Record& record = Touch(target, now, /*collecting=*/false);
  // The slow path below labels every component afresh and rebuilds the cache that
  // SetPublishedAgain uses next time.
  if (!SetPublishedAgain(record, reading)) {
    Record::Published published{reading.service, {}, {}, 0};
    published.names.reserve(reading.components.size());
    published.gauges.reserve(reading.components.size());
    for (const auto& component : reading.components) {
      prometheus::Labels labels{{"service", service},
                                {"status_page_url", url},
                                {"component", PageLabelValue(component.name)}};
      auto& gauge = component_.Add(labels);
      gauge.Set(component.status);
      record.components.insert(std::move(labels));
      published.names.push_back(component.name);
      published.gauges.push_back(&gauge);
    }
    // The family's Members() at this moment is stored; SetPublishedAgain uses the cache only while
    // it is unchanged.
    published.members = component_.Members();
    record.published = std::move(published);
  }
  prometheus::Labels labels{{"service", service}, {"status_page_url", url}};
  overall_.Add(labels).Set(reading.overall);
  record.overall.insert(std::move(labels));
  // A reading without events clears the old event series, unless its events failed to read, in
  // which case the previous ones stay.
  if (reading.events) {
    SetEvents(record, target, service, *reading.events);
  } else if (!reading.events_failed) {
    ClearEvents(record);
  }
}

// Fast path: when the cache matches the service and the component names one by one, in order, the
// cached gauges are set directly with no label lookups. Any difference returns false and leaves
// every gauge untouched.
bool Targets::SetPublishedAgain(Record& record, const PageReading& reading) {
  if (!record.published) return false;
  const Record::Published& p = *record.published;
  if (p.members != component_.Members() || p.service != reading.service ||
      p.names.size() != reading.components.size()) {
    return false;
  }
  for (std::size_t i = 0; i < p.names.size(); ++i) {
    if (p.names[i] != reading.components[i].name) return false;
  }
  // In the reading's order, as the labelled path sets them: of two
  // components of one name, the later one's state stays.
  for (std::size_t i = 0; i < p.gauges.size(); ++i) {
    p.gauges[i]->Set(reading.components[i].status);
  }
  return true;
}

void Targets::ClearEvents(Record& record) {
  for (int f = 0; f < kEventFamilies; ++f) {
    for (const auto& labels : record.events[f]) events_[f].Remove(labels);
    record.events[f].clear();
  }
}

void Targets::SetEvents(Record& record, const std::string& target, const std::string& service,
                        const EventsReading& events) {
  // Replaced whole: what the page no longer lists goes; series that stay
  // are set in place, so no gathering sees them missing.
  std::set<prometheus::Labels> fresh[kEventFamilies];
  const std::string url = TargetLabel(target);
  // Sets the gauge now and notes its labels as still listed.
  auto set = [&](EventFamily f, prometheus::Labels labels, double value) {
    events_[f].Add(labels).Set(value);
    fresh[f].insert(std::move(labels));
  };
  for (const auto& [impact, n] : events.incidents_by_impact) {
    set(kIncidents, {{"service", service}, {"status_page_url", url}, {"impact", PageLabelValue(impact)}},
        static_cast<double>(n));
  }
  for (const auto& i : events.incidents) {
    const std::string id = PageLabelValue(i.id);
    set(kIncidentInfo,
        {{"service", service},
         {"status_page_url", url},
         {"id", id},
         {"name", EventLabelValue(i.name)},
         {"impact", PageLabelValue(i.impact)},
         {"status", PageLabelValue(i.status)}},
        1);
    // Start and end series exist only for events that carry the time.
    if (i.started) set(kIncidentStarted, {{"status_page_url", url}, {"id", id}}, *i.started);
  }
  for (const auto& [stage, n] : events.maintenances_by_status) {
    set(kMaintenances, {{"service", service}, {"status_page_url", url}, {"status", PageLabelValue(stage)}},
        static_cast<double>(n));
  }
  for (const auto& m : events.maintenances) {
    const std::string id = PageLabelValue(m.id);
    set(kMaintenanceInfo,
        {{"service", service},
         {"status_page_url", url},
         {"id", id},
         {"name", EventLabelValue(m.name)},
         {"status", PageLabelValue(m.status)}},
        1);
    if (m.start) set(kMaintenanceStart, {{"status_page_url", url}, {"id", id}}, *m.start);
    if (m.end) set(kMaintenanceEnd, {{"status_page_url", url}, {"id", id}}, *m.end);
  }
  // E.g. an incident listed last time and gone from this reading is in record.events but not in
  // fresh, so its series is removed.
  for (int f = 0; f < kEventFamilies; ++f) {
    for (const auto& labels : record.events[f]) {
      if (!fresh[f].contains(labels)) events_[f].Remove(labels);
    }
    record.events[f] = std::move(fresh[f]);
  }
}

void Targets::SetFetchDuration(const std::string& target, double seconds) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Touch(target, now, /*collecting=*/false).has_fetch_duration = true;
  fetch_duration_.Add(UrlLabels(target)).Set(seconds);
}

void Targets::SetUp(const std::string& target, bool up) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Touch(target, now, /*collecting=*/false).has_up = true;
  up_.Add(UrlLabels(target)).Set(up ? 1 : 0);
}

void Targets::SetEngine(const std::string& target, Engine engine) {
  prometheus::Labels labels{{"engine", std::string(EngineName(engine))},
                            {"status_page_url", TargetLabel(target)}};
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Record& record = Touch(target, now, /*collecting=*/false);
  // At most one engine_info series per target: a changed engine removes the old labels before the
  // new ones are set to 1.
  if (record.engine_info && *record.engine_info != labels) engine_info_.Remove(*record.engine_info);
  engine_info_.Add(labels).Set(1);
  record.engine_info = std::move(labels);
}

// Counts consecutive readings whose shape did not match, and any match resets the count. The
// kShapeFailuresBeforeDetection-th mismatch in a row resets the count, drops the cached engine and
// returns true.
bool Targets::NoteShape(const std::string& target, bool matched) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Record& record = Touch(target, now, /*collecting=*/false);
  if (matched) {
    record.shape_failures = 0;
    return false;
  }
  if (++record.shape_failures < kShapeFailuresBeforeDetection) return false;
  record.shape_failures = 0;
  record.engine.reset();
  return true;
}

void Targets::NoteSecondDocument(const std::string& target, bool needed) {
  const auto now = clock_();
  std::lock_guard<std::mutex> lock(mu_);
  Touch(target, now, /*collecting=*/false).second_document = needed;
}

bool Targets::ExpectsSecondDocument(const std::string& target) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = records_.find(target);
  // A target with no record never expects a second document.
  return it != records_.end() && it->second.second_document;
}

void Targets::WriteStatus(prom::Sink& sink) const {
  sink.Write(component_.Collect());
  sink.Write(overall_.Collect());
  for (const auto& family : events_) sink.Write(family.Collect());
}

void Targets::WriteAll(prom::Sink& sink) const {
  WriteStatus(sink);
  sink.Write(fetch_duration_.Collect());
  sink.Write(engine_info_.Collect());
  WriteUp(sink);
}

void Targets::WriteUp(prom::Sink& sink) const { sink.Write(up_.Collect()); }

// Copies the target's label sets under the lock and collects outside it. up_only writes only
// statuspage_up, and an unknown target writes nothing.
void Targets::WriteTarget(const std::string& target, prom::Sink& sink, bool up_only) const {
  std::vector<prometheus::Labels> components;
  std::vector<prometheus::Labels> overall;
  std::vector<prometheus::Labels> events[kEventFamilies];
  bool has_fetch_duration = false;
  bool has_up = false;
  std::optional<prometheus::Labels> engine_info;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = records_.find(target);
    if (it == records_.end()) return;
    if (!up_only) {
      components.assign(it->second.components.begin(), it->second.components.end());
      overall.assign(it->second.overall.begin(), it->second.overall.end());
      for (int f = 0; f < kEventFamilies; ++f) {
        events[f].assign(it->second.events[f].begin(), it->second.events[f].end());
      }
      has_fetch_duration = it->second.has_fetch_duration;
      engine_info = it->second.engine_info;
    }
    has_up = it->second.has_up;
  }
  const std::vector<prometheus::Labels> url{UrlLabels(target)};
  if (!up_only) {
    sink.Write(component_.CollectSome(components));
    sink.Write(overall_.CollectSome(overall));
    for (int f = 0; f < kEventFamilies; ++f) sink.Write(events_[f].CollectSome(events[f]));
    if (has_fetch_duration) sink.Write(fetch_duration_.CollectSome(url));
    if (engine_info) sink.Write(engine_info_.CollectSome({*engine_info}));
  }
  if (has_up) sink.Write(up_.CollectSome(url));
}

// Built by hand from forgotten_, as a single unlabelled counter.
void Targets::WriteForgotten(prom::Sink& sink) const {
  prometheus::MetricFamily family;
  family.name = "vantel_targets_forgotten_total";
  family.help =
      "Status pages whose series and detection answer were forgotten, beyond the target limit "
      "or the series time-to-live.";
  family.type = prometheus::MetricType::Counter;
  prometheus::ClientMetric m;
  {
    std::lock_guard<std::mutex> lock(mu_);
    m.counter.value = forgotten_;
  }
  family.metric.push_back(std::move(m));
  sink.Write(std::move(family));
}

std::size_t Targets::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_.size();
}

}  // namespace metrics
