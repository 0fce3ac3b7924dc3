// The Better Stack reader.

#include "metrics/engines.h"

#include "metrics/engine_json.h"

namespace metrics {

using namespace engine_detail;

// Better Stack: a JSON:API document; resources are the components.

utils::Result<PageReading> DecodeBetterStack(std::string_view body) {
  // The text can fail to parse as JSON, or data can be missing or not a status_page resource.
  // Either way the read fails, which is how detection's probe of /index.json turns away other
  // engines' documents.
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  const Json* data = Member(j, "data");
  if (data == nullptr || Text(*data, "type") != "status_page") return ShapeError("betterstack", "index");
  static const std::map<std::string, StatusCode, std::less<>> kStates = {
      {"operational", 1}, {"maintenance", 2}, {"degraded", 3}, {"downtime", 5}, {"not_monitored", 0}};
  PageReading r;
  const Json* attributes = Member(*data, "attributes");
  if (attributes != nullptr) {
    r.service = Text(*attributes, "company_name");
    // Both state words are lowered before the lookup, so "Degraded" and "degraded" both map to 3.
    r.overall = Word(kStates, utils::ToLowerAscii(Text(*attributes, "aggregate_state")), "betterstack");
  }
  for (const auto& item : Array(j, "included")) {
    // Only status_page_resource entries are components. Other included resources, and resources
    // without attributes, are skipped.
    if (Text(item, "type") != "status_page_resource") continue;
    const Json* a = Member(item, "attributes");
    if (a == nullptr) continue;
    if (auto status = AddComponent(r, Text(*a, "public_name"),
                                   Word(kStates, utils::ToLowerAscii(Text(*a, "status")), "betterstack"),
                                   "betterstack");
        !status.Ok()) {
      return status.Error();
    }
  }
  // When the aggregate state maps to 0 (not_monitored, for instance), the page's state becomes its
  // worst component's.
  if (r.overall == 0) r.overall = WorstState(r);
  return r;
}

utils::Result<PageReading> ReadBetterStack(const ReadContext& ctx) {
  auto body = Fetch(ctx, At(ctx.target, "/index.json"));
  if (!body) return body.Error();
  return DecodeBetterStack(*body);
}

}  // namespace metrics
