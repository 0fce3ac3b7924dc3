/*
 * Converts between Engine values and the names users see, using one table whose position for each
 * name is the enum value, recognises a few engines from the page's host alone, and takes the worst
 * component state of a reading. The name lookups and the host check need no request.
 */
#include "metrics/engines.h"

#include <algorithm>
#include <array>

#include "metrics/engine_json.h"

namespace metrics {
namespace {

// Index 0 is "unknown"; each other position must stay in step with the Engine enum, since both
// directions of lookup use the index as the value.
constexpr std::array<std::string_view, 11> kNames = {
    "unknown", "atlassian", "statusio", "incidentio", "instatus",   "betterstack",
    "cachet",  "sorry",     "statuspal", "slack",     "googlecloud"};

}  // namespace

using engine_detail::EndsWith;
using engine_detail::HostOf;

std::string_view EngineName(Engine engine) {
  const auto i = static_cast<std::size_t>(engine);
  // A value past the table, such as a cast integer 11, reads as "unknown".
  return i < kNames.size() ? kNames[i] : kNames[0];
}

std::optional<Engine> EngineNamed(std::string_view name) {
  // Starting at 1 keeps "unknown" from ever naming an engine.
  for (std::size_t i = 1; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<Engine>(i);
  }
  return std::nullopt;
}

const std::vector<std::string_view>& EngineNames() {
  static const std::vector<std::string_view> kAll(kNames.begin() + 1, kNames.end());
  return kAll;
}

std::optional<Engine> EngineOfHost(std::string_view target) {
  const std::string host = HostOf(target);
  if (host == "slack-status.com") return Engine::kSlack;
  if (host == "status.cloud.google.com") return Engine::kGoogleCloud;
  if (EndsWith(host, ".statuspal.io") || EndsWith(host, ".statuspal.eu")) return Engine::kStatuspal;
  return std::nullopt;
}

StatusCode WorstState(const PageReading& reading) {
  StatusCode worst = 0;
  for (const auto& c : reading.components) worst = std::max(worst, c.status);
  return worst;
}

}  // namespace metrics
