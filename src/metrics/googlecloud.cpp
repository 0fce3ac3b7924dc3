// The Google Cloud reader.

#include "metrics/engines.h"

#include "metrics/engine_json.h"

namespace metrics {

using namespace engine_detail;

// Google Cloud: ongoing incidents make their products' components.

utils::Result<PageReading> DecodeGoogleCloud(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  // A body that is not a JSON array is a shape error, not a page with no incidents.
  if (!j.is_array()) return ShapeError("googlecloud", "incident list");
  // Maps status_impact words to codes, so "SERVICE_OUTAGE" gives 5; Word looks each incident's
  // impact up here.
  static const std::map<std::string, StatusCode, std::less<>> kImpact = {
      {"SERVICE_INFORMATION", 3}, {"SERVICE_DISRUPTION", 4}, {"SERVICE_OUTAGE", 5}};
  PageReading r;
  r.service = "Google Cloud";
  EventsReading e;
  e.impacts = {"service_information", "service_disruption", "service_outage"};
  std::map<std::string, StatusCode> states;
  for (const auto& inc : j) {
    // One entry that is not an object or has no id fails the whole read.
    if (!inc.is_object() || Member(inc, "id") == nullptr) {
      return ShapeError("googlecloud", "incident list");
    }
    const Json* end = Member(inc, "end");
    // An end that is present and not null means the incident is over, so it marks no products and
    // adds no event.
    if (end != nullptr && !end->is_null()) continue;  // over
    const std::string impact = Text(inc, "status_impact");
    const StatusCode code = Word(kImpact, impact, "googlecloud");
    for (const auto& p : Array(inc, "affected_products")) SetWorst(states, Text(p, "title"), code);
    const Json* update = Member(inc, "most_recent_update");
    // The impact is lowered to match e.impacts; the update status is lowered too, or empty when
    // there is no most_recent_update.
    AddIncident(e, {Text(inc, "id"), Text(inc, "external_desc"),
                    InVocabulary(e.impacts, utils::ToLowerAscii(impact)),
                    update != nullptr ? utils::ToLowerAscii(Text(*update, "status")) : std::string(),
                    EventDate(Text(inc, "begin"), "incident start")});
  }
  if (auto status = TakeComponents(r, states, "googlecloud"); !status.Ok()) return status.Error();
  // The floor of 1 keeps overall at Operational or worse, even when no ongoing incident marked any
  // product.
  r.overall = std::max<StatusCode>(1, WorstState(r));
  FinishEvents(e);
  r.events = std::move(e);
  return r;
}

utils::Result<PageReading> ReadGoogleCloud(const ReadContext& ctx) {
  auto body = Fetch(ctx, At(ctx.target, "/incidents.json"));
  if (!body) return body.Error();
  return DecodeGoogleCloud(*body);
}

}  // namespace metrics
