// Incidents and maintenances as any server may send them: an Atlassian
// summary, a Status.io status API document, a front page's id, and dates.

#include <cctype>
#include <cstdint>
#include <string>

#include "check.h"
#include "html/text.h"
#include "metrics/events.h"
#include "metrics/labels.h"
#include "utils/timestamp.h"

namespace {

void CheckEvents(const metrics::EventsReading& r) {
  FUZZ_CHECK(r.incidents.size() <= metrics::kMaxPageEvents);
  FUZZ_CHECK(r.maintenances.size() <= metrics::kMaxPageEvents);
  std::size_t counted = 0;
  for (const auto& [impact, n] : r.incidents_by_impact) counted += n;
  FUZZ_CHECK(counted >= r.incidents.size());
  // Every impact the engine knows is there, counted or not.
  for (const auto& impact : r.impacts) FUZZ_CHECK(r.incidents_by_impact.contains(impact));
  for (const char* stage : {"scheduled", "in_progress", "verifying"}) {
    FUZZ_CHECK(r.maintenances_by_status.contains(stage));
  }
  for (const auto& i : r.incidents) {
    FUZZ_CHECK(html::IsValidUtf8(i.name));
    FUZZ_CHECK(i.name.size() <= metrics::kMaxRecordTextBytes);
    const std::string label = metrics::EventLabelValue(i.name);
    FUZZ_CHECK(html::IsValidUtf8(label));
    FUZZ_CHECK(label.size() <= metrics::kMaxEventNameBytes);
  }
  for (const auto& m : r.maintenances) {
    FUZZ_CHECK(html::IsValidUtf8(m.name) && html::IsValidUtf8(m.id));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  if (auto r = metrics::DecodeAtlassianEvents(text)) CheckEvents(*r);
  if (auto r = metrics::DecodeStatusIOEvents(text)) CheckEvents(*r);
  const std::string id = metrics::FindStatusIOPageId(text);
  FUZZ_CHECK(id.empty() || id.size() == 24);
  for (char c : id) FUZZ_CHECK(std::isxdigit(static_cast<unsigned char>(c)));
  if (auto t = utils::ParseRFC3339(text.substr(0, 64))) {
    // Four-digit years only: from year 0 to 9999, with any offset.
    FUZZ_CHECK(*t > -62170000000.0 && *t < 253403000000.0);
  }
  return 0;
}
