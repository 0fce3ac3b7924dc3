#pragma once

// The one place where a page reading becomes series.

#include <string_view>

#include "metrics/reading.h"
#include "prom/gaugevec.h"
#include "prom/registry.h"

namespace metrics {

// The component and overall gauges of every page ever read. Series are kept
// for the life of the process, each with its last value, and every
// collection writes all of them.
class StatusGauges {
 public:
  StatusGauges();
  StatusGauges(const StatusGauges&) = delete;
  StatusGauges& operator=(const StatusGauges&) = delete;

  // Sets the series of the page at `target` from `reading`, then writes
  // both families, components first.
  void Publish(const PageReading& reading, std::string_view target, prom::Sink& sink);

  // The families as they stand, without publishing anything.
  void Write(prom::Sink& sink) const;

 private:
  prom::GaugeVec component_;
  prom::GaugeVec overall_;
};

// What a page of no known engine publishes: one "unknown" component and an
// overall state, both Unknown.
PageReading UnknownPageReading();

}  // namespace metrics
