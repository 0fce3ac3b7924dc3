// The Slack reader.

#include "metrics/engines.h"

#include "metrics/engine_json.h"

namespace metrics {

using namespace engine_detail;

// Slack: the services named by active issues.

utils::Result<PageReading> DecodeSlack(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  // A document without a string status member fails as a shape error and yields no reading.
  if (!Member(j, "status") || !Member(j, "status")->is_string()) return ShapeError("slack", "status");
  static const std::map<std::string, StatusCode, std::less<>> kTypes = {
      {"notice", 3}, {"incident", 4}, {"outage", 5}};
  PageReading r;
  r.service = "Slack";
  EventsReading e;
  e.impacts = {"notice", "incident", "outage"};
  std::map<std::string, StatusCode> states;
  for (const auto& inc : Array(j, "active_incidents")) {
    const std::string status = Text(inc, "status");
    const std::string type = Text(inc, "type");
    // Finished events add nothing to components, incidents or maintenances.
    if (status == "resolved" || status == "completed" || status == "cancelled") continue;
    const bool planned = status == "scheduled";
    // Scheduled events read as 2 (Planned Maintenance); others map their type through kTypes:
    // notice 3, incident 4, outage 5.
    const StatusCode code = planned ? 2 : Word(kTypes, type, "slack");
    // Each service an event names becomes a component, its state set through SetWorst across every
    // event naming it.
    for (const auto& service : Array(inc, "services")) SetWorst(states, Text(&service), code);
    if (planned) {
      AddMaintenance(e, {Text(inc, "id"), Text(inc, "title"), "scheduled", std::nullopt, std::nullopt});
    } else {
      AddIncident(e, {Text(inc, "id"), Text(inc, "title"), InVocabulary(e.impacts, type), status,
                      EventDate(Text(inc, "date_created"), "incident start")});
    }
  }
  if (auto status = TakeComponents(r, states, "slack"); !status.Ok()) return status.Error();
  // The overall is never below 1, so a page with no active issues reads Operational.
  r.overall = std::max<StatusCode>(1, WorstState(r));
  FinishEvents(e);
  r.events = std::move(e);
  return r;
}

utils::Result<PageReading> ReadSlack(const ReadContext& ctx) {
  auto body = Fetch(ctx, At(ctx.target, "/api/v2.0.0/current"));
  if (!body) return body.Error();
  return DecodeSlack(*body);
}

}  // namespace metrics
