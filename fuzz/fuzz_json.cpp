// The event reader the decoders run on, against nlohmann's parser: for any
// body that needs no repair both accept or both refuse it, and an accepted
// body gives the same events in the same order.

#include <nlohmann/json.hpp>
#include <string>

#include "check.h"
#include "json_events.h"
#include "metrics/json.h"

namespace {

using Events = metrics::testing::JsonEvents;

// An exponent above a double's range (beyond 308), which the reader refuses
// even where the number is zero ("0e400"), where nlohmann reads 0.
bool HasHugeExponent(std::string_view s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if ((s[i] != 'e' && s[i] != 'E') || s[i - 1] < '0' || s[i - 1] > '9') continue;
    std::size_t j = i + 1;
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
    long value = 0;
    for (; j < s.size() && s[j] >= '0' && s[j] <= '9' && value <= 308; ++j) {
      value = value * 10 + (s[j] - '0');
    }
    if (value > 308) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = fuzz::AsText(data, size);
  if (metrics::detail::NeedsRepair(body)) {
    // The reference refuses what the repair mends; only ours must not fail
    // on it in any other way.
    Events ours;
    metrics::SaxParseRepaired(body, &ours);
    return 0;
  }
  Events ours;
  const bool ours_ok = metrics::SaxParseRepaired(body, &ours);
  Events ref;
  bool ref_ok = false;
  try {
    ref_ok = nlohmann::json::sax_parse(body.begin(), body.end(), &ref);
  } catch (const std::exception&) {
    ref_ok = false;
  }
  FUZZ_CHECK(ours_ok == ref_ok || (!ours_ok && HasHugeExponent(body)));
  if (ours_ok) FUZZ_CHECK(ours.events == ref.events);
  return 0;
}
