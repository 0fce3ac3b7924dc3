#pragma once

// Gathering: collectors write metric families into a Sink; the sink merges
// them by name, checks every series, and hands back the families sorted the
// way the exposition formats expect.

#include <prometheus/metric_family.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "utils/error.h"

namespace prom {

// A family kept from one gathering to the next while none of its series
// changes, so that a large family is checked, sorted and encoded once
// rather than on every scrape. Immutable once made: gatherings on several
// threads share it.
class KeptFamily {
 public:
  // Runs the checks a gathering runs on `family` alone. A family that passes
  // is kept checked and sorted; one that fails is kept as it came, and every
  // gathering that it is written to checks it again and reports its errors.
  static std::shared_ptr<const KeptFamily> Make(prometheus::MetricFamily family);

  const prometheus::MetricFamily& Family() const { return family_; }
  bool Checked() const { return checked_; }
  // The family in the text format, made on first use.
  const std::string& Text() const;

 private:
  KeptFamily() = default;

  prometheus::MetricFamily family_;
  bool checked_ = false;
  mutable std::once_flag text_once_;
  mutable std::string text_;
};

// One family of a gathering. `kept` is set when the family came out of a
// KeptFamily untouched; its encodings can then be reused.
struct GatheredFamily {
  std::shared_ptr<const prometheus::MetricFamily> family;
  std::shared_ptr<const KeptFamily> kept;

  const prometheus::MetricFamily* operator->() const { return family.get(); }
  const prometheus::MetricFamily& operator*() const { return *family; }
};

// The outcome of one gathering. Families are sorted by name, series by label
// values, labels by name; families without series are left out. `status`
// holds every failed check (the offending series are not in `families`).
struct Gathered {
  std::vector<GatheredFamily> families;
  utils::Status status;
};

// What collectors write into during one gathering. Writing is safe from
// several threads at once.
class Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Files a snapshot of a family: the values are those at the time of the
  // call. Each series is checked on its own; one that fails is dropped and
  // its error kept for the end of the gathering.
  void Write(prometheus::MetricFamily family);
  void Write(const std::vector<prometheus::MetricFamily>& families);
  // The same for families the caller gives up: their series are moved in.
  void Write(std::vector<prometheus::MetricFamily>&& families);
  // A kept family. It is shared, not copied, for as long as nothing else
  // written to this sink has its name or one that could clash with it (a
  // histogram's or summary's sample names); then it is written like any
  // other family.
  void Write(std::shared_ptr<const KeptFamily> family);

  // Ends the gathering and returns what was written, sorted, with the
  // combined error. The sink is empty afterwards.
  Gathered Finish();

 private:
  friend class KeptFamily;
  friend void CollectInto(Sink& sink, const std::function<void(Sink&)>& collect);

  void WriteLocked(prometheus::MetricFamily& family);
  // Writes every kept family whose name could clash with `name` the
  // ordinary way, before anything of that name is written.
  void UnkeepRelated(const std::string& name);
  bool RelatedWritten(const std::string& name) const;
  std::optional<std::string> Collision(const std::string& name, prometheus::MetricType type) const;
  void Fail(std::string text);  // mu_ held
  void Report(std::string text);

  std::mutex mu_;
  std::map<std::string, prometheus::MetricFamily> families_;
  // Every series kept so far, by a hash of its labels: where it is kept.
  struct SeriesRef {
    const prometheus::MetricFamily* family;
    size_t index;
  };
  std::unordered_multimap<uint64_t, SeriesRef> seen_;
  std::map<std::string, std::shared_ptr<const KeptFamily>> kept_;
  std::vector<std::string> errors_;
};

// Runs one collection into `sink`. A collection that throws must not take
// the server down with it: what it wrote stays, and the failure is reported
// like a failed check.
void CollectInto(Sink& sink, const std::function<void(Sink&)>& collect);

// Anything that writes metrics during a gathering.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void Collect(Sink& sink) = 0;
};

// A metrics registry: collectors in registration order. Nothing is checked
// at registration; everything is checked when gathered.
class Registry {
 public:
  using Gathered = prom::Gathered;

  // Appends `collector`; a collector registered twice is collected twice.
  // Null is ignored.
  void Register(std::shared_ptr<Collector> collector);

  // Collects every collector, in order, on the calling thread, into one
  // sink.
  Gathered Gather() const;

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
};

// The combined error of several failed checks: none (ok) without any, the
// single text when there is one, else "N error(s) occurred:" followed by
// "\n* text" for each.
utils::Status CombineErrors(const std::vector<std::string>& texts);

}  // namespace prom
