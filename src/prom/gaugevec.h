#pragma once

// A labelled gauge family for series that are many and seldom change: the
// state of every component of every page read. A gathering reuses the
// family's checked, sorted form and its encoding until a value changes or a
// series is added, so a scrape of ten thousand unchanged series costs a copy
// of their text rather than a fresh collection.

#include <prometheus/labels.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "prom/registry.h"

namespace prom {

class GaugeVec {
 public:
  // One series. It lives as long as its family; Set is safe from any thread.
  class Gauge {
   public:
    explicit Gauge(std::atomic<uint64_t>& version) : version_(version) {}
    Gauge(const Gauge&) = delete;
    Gauge& operator=(const Gauge&) = delete;

    void Set(double value);
    double Value() const { return value_.load(); }

   private:
    std::atomic<double> value_{0};
    std::atomic<uint64_t>& version_;
  };

  GaugeVec(std::string name, std::string help);
  GaugeVec(const GaugeVec&) = delete;
  GaugeVec& operator=(const GaugeVec&) = delete;

  // The series with these labels, made (at 0) on first use.
  Gauge& Add(const prometheus::Labels& labels);

  // Drops the series with these labels, if there is one. A Gauge reference
  // to it must not be used afterwards.
  void Remove(const prometheus::Labels& labels);

  // The family as it is now, for Sink::Write. The same object comes back
  // for as long as no series changed or was added.
  std::shared_ptr<const KeptFamily> Collect() const;

  // The family with only the series of these label sets that exist, in
  // label order: the reply about one page out of many.
  prometheus::MetricFamily CollectSome(const std::vector<prometheus::Labels>& labels) const;

  std::size_t Size() const;

  // Moves whenever a series is added or dropped (not when a value changes):
  // while it stands, every Gauge reference taken from Add is still good.
  uint64_t Members() const { return members_.load(); }

 private:
  const std::string name_;
  const std::string help_;
  // Moves whenever a value changes or a series is added.
  std::atomic<uint64_t> version_{0};
  std::atomic<uint64_t> members_{0};

  mutable std::mutex mu_;  // the series map and the kept form
  std::map<prometheus::Labels, std::unique_ptr<Gauge>> series_;
  mutable std::shared_ptr<const KeptFamily> kept_;
  mutable uint64_t kept_version_ = 0;
};

}  // namespace prom
