/*
 * Turns a page reading into statuspage_component and statuspage_overall gauge series and writes
 * them to a sink. Publish labels each series with the service, the redacted target and, for
 * components, the component name. It sets each value, then writes both families through Write.
 * UnknownPageReading builds a fixed reading whose service, single component and overall state are
 * all Unknown.
 */
#include "metrics/publish.h"

#include <string>

#include "metrics/labels.h"

namespace metrics {
namespace {

// Appended to both help texts, giving the meaning of each status value.
const char* kStatusHelp =
    ". 0 - Unknown, 1 - Operational, 2 - Planned Maintenance, 3 - Degraded Performance, "
    "4 - Partial Outage, 5 - Major Outage, 6 - Security Issue";

}  // namespace

StatusGauges::StatusGauges()
    : component_("statuspage_component", std::string("Status of a service component") + kStatusHelp),
      overall_("statuspage_overall", std::string("Overall status of a service") + kStatusHelp) {}

void StatusGauges::Publish(const PageReading& reading, std::string_view target,
                           prom::Sink& sink) {
  // Page names go through PageLabelValue, so every label is valid UTF-8 and bounded in length.
  const std::string service = PageLabelValue(reading.service);
  const std::string url = TargetLabel(target);
  for (const auto& component : reading.components) {
    component_
        .Add({{"service", service},
              {"status_page_url", url},
              {"component", PageLabelValue(component.name)}})
        .Set(component.status);
  }
  overall_.Add({{"service", service}, {"status_page_url", url}}).Set(reading.overall);
  Write(sink);
}

void StatusGauges::Write(prom::Sink& sink) const {
  sink.Write(component_.Collect());
  sink.Write(overall_.Collect());
}

PageReading UnknownPageReading() {
  PageReading reading;
  reading.service = "unknown";
  reading.components.push_back({"unknown", 0});
  reading.overall = 0;
  return reading;
}

}  // namespace metrics
