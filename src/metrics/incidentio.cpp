// The incident.io status pages reader.

#include "metrics/engines.h"

#include "metrics/engine_json.h"

namespace metrics {

using namespace engine_detail;

// incident.io: the widget summary lists what is wrong, not every component.

utils::Result<PageReading> DecodeIncidentIO(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  const Json* ongoing = Member(j, "ongoing_incidents");
  // The body is refused unless ongoing_incidents is an array.
  if (ongoing == nullptr || !ongoing->is_array()) return ShapeError("incidentio", "summary");
  static const std::map<std::string, StatusCode, std::less<>> kImpact = {
      {"degraded_performance", 3}, {"partial_outage", 4}, {"full_outage", 5}};
  PageReading r;
  r.service = Text(j, "page_title");
  EventsReading e;
  // These match kImpact's keys, so the impact goes to InVocabulary unlowered.
  e.impacts = {"degraded_performance", "partial_outage", "full_outage"};
  std::map<std::string, StatusCode> states;
  // Kept apart from states so that an incident with no affected components still counts: a
  // full_outage that lists none leaves states empty but worst at 5.
  StatusCode worst = 1;
  for (const auto& inc : *ongoing) {
    const std::string impact = Text(inc, "current_worst_impact");
    const StatusCode code = Word(kImpact, impact, "incidentio");
    worst = std::max(worst, code);
    for (const auto& c : Array(inc, "affected_components")) SetWorst(states, Text(c, "name"), code);
    AddIncident(e, {Text(inc, "id"), Text(inc, "name"), InVocabulary(e.impacts, impact), Text(inc, "status"),
                    EventDate(Text(inc, "started_at"), "incident start")});
  }
  for (const auto& m : Array(j, "in_progress_maintenances")) {
    // An in-progress maintenance lifts the page to at least 2 and marks its components with 2.
    worst = std::max(worst, StatusCode{2});
    for (const auto& c : Array(m, "affected_components")) SetWorst(states, Text(c, "name"), 2);
    AddMaintenance(e, {Text(m, "id"), Text(m, "name"), "in_progress",
                       EventDate(Text(m, "started_at"), "maintenance start"),
                       EventDate(Text(m, "scheduled_end_at"), "maintenance end")});
  }
  // Scheduled maintenances become events only; they change neither states nor worst.
  for (const auto& m : Array(j, "scheduled_maintenances")) {
    AddMaintenance(e, {Text(m, "id"), Text(m, "name"), "scheduled",
                       EventDate(Text(m, "starts_at"), "maintenance start"),
                       EventDate(Text(m, "ends_at"), "maintenance end")});
  }
  if (auto status = TakeComponents(r, states, "incidentio"); !status.Ok()) return status.Error();
  // Taking the higher of worst and the components' worst state means neither one hides the other.
  r.overall = std::max(worst, WorstState(r));
  FinishEvents(e);
  r.events = std::move(e);
  return r;
}

utils::Result<PageReading> ReadIncidentIO(const ReadContext& ctx) {
  // The summary is read from /api/v1/summary under the target; a fetch error is returned as it is.
  auto body = Fetch(ctx, At(ctx.target, "/api/v1/summary"));
  if (!body) return body.Error();
  return DecodeIncidentIO(*body);
}

}  // namespace metrics
