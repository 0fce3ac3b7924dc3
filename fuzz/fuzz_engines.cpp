// The documents of every engine beyond the first two, as any server may
// send them: each reader's decoding of the same bytes.

#include <cstdint>
#include <string>

#include "check.h"
#include "html/text.h"
#include "metrics/engines.h"

namespace {

// A decoded reading must keep these bounds: at most kMaxPageComponents components and, when events
// are present, at most kMaxPageEvents incidents and maintenances; overall and component statuses
// from 0 to 6; and valid UTF-8 in the service, component names and incident names.
void Check(const metrics::PageReading& r) {
  FUZZ_CHECK(r.components.size() <= metrics::kMaxPageComponents);
  FUZZ_CHECK(r.overall >= 0 && r.overall <= 6);
  FUZZ_CHECK(html::IsValidUtf8(r.service));
  for (const auto& c : r.components) {
    FUZZ_CHECK(c.status >= 0 && c.status <= 6);
    FUZZ_CHECK(html::IsValidUtf8(c.name));
  }
  if (r.events) {
    FUZZ_CHECK(r.events->incidents.size() <= metrics::kMaxPageEvents);
    FUZZ_CHECK(r.events->maintenances.size() <= metrics::kMaxPageEvents);
    for (const auto& i : r.events->incidents) FUZZ_CHECK(html::IsValidUtf8(i.name));
  }
}

// Calls a decoder that returns an optional-like result and checks the reading only when decoding
// succeeded; a refused input is not a failure.
template <typename Decode>
void Try(Decode decode, std::string_view text) {
  if (auto r = decode(text)) Check(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  Try(metrics::DecodeIncidentIO, text);
  Try(metrics::DecodeInstatus, text);
  Try(metrics::DecodeBetterStack, text);
  Try(metrics::DecodeStatuspal, text);
  Try(metrics::DecodeSlack, text);
  Try(metrics::DecodeGoogleCloud, text);
  // These decoders fill an out-parameter and report success by bool or status, so they are called
  // directly rather than through Try.
  metrics::PageReading cachet;
  if (metrics::DecodeCachetComponents(text, cachet)) Check(cachet);
  metrics::PageReading sorry;
  if (metrics::DecodeSorryStatus(text, sorry).Ok()) Check(sorry);
  std::vector<metrics::SorryComponent> components;
  // Sorry components have no reading of their own, so only the count bound and the 0 to 6 status
  // range are checked here.
  if (metrics::DecodeSorryComponents(text, components)) {
    FUZZ_CHECK(components.size() <= metrics::kMaxPageComponents);
    for (const auto& c : components) FUZZ_CHECK(c.status >= 0 && c.status <= 6);
  }
  metrics::EventsReading events;
  // The same bytes are given as both inputs of the events decoder.
  if (metrics::DecodeCachetEvents(text, text, events).Ok()) {
    FUZZ_CHECK(events.incidents.size() <= metrics::kMaxPageEvents);
  }
  metrics::EventsReading notices;
  if (metrics::DecodeSorryNotices(text, notices).Ok()) {
    FUZZ_CHECK(notices.maintenances.size() <= metrics::kMaxPageEvents);
  }
  return 0;
}
