// The Instatus reader.

#include "metrics/engines.h"

#include "metrics/engine_json.h"

namespace metrics {

using namespace engine_detail;

// Instatus: the page's state and its open incidents and maintenances; no
// public component list.

utils::Result<PageReading> DecodeInstatus(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  const Json* page = Member(j, "page");
  // Only the page object and its status are checked here.
  if (page == nullptr || !page->is_object() || !Member(*page, "status")) {
    return ShapeError("instatus", "summary");
  }
  // One table serves incident impacts and component states; PARTIALOUTAGE and MINOROUTAGE both
  // give 4.
  static const std::map<std::string, StatusCode, std::less<>> kWords = {
      {"OPERATIONAL", 1}, {"UNDERMAINTENANCE", 2}, {"DEGRADEDPERFORMANCE", 3},
      {"PARTIALOUTAGE", 4}, {"MINOROUTAGE", 4},   {"MAJOROUTAGE", 5}};
  PageReading r;
  r.service = Text(*page, "name");
  EventsReading e;
  e.impacts = {"degradedperformance", "partialoutage", "minoroutage", "majoroutage"};
  // Starts at 0 so that, with no active incidents, only the components decide a HASISSUES page.
  StatusCode worst_incident = 0;
  for (const auto& inc : Array(j, "activeIncidents")) {
    const std::string impact = Text(inc, "impact");
    worst_incident = std::max(worst_incident, Word(kWords, impact, "instatus"));
    const std::string url = Text(inc, "url");
    // The incident's url serves as its id, and its id is used only when the url is empty.
    AddIncident(e, {url.empty() ? Text(inc, "id") : url, Text(inc, "name"),
                    InVocabulary(e.impacts, utils::ToLowerAscii(impact)), utils::ToLowerAscii(Text(inc, "status")),
                    EventDate(Text(inc, "started"), "incident start")});
  }
  for (const auto& m : Array(j, "activeMaintenances")) {
    const std::string stage = Text(m, "status");
    // Completed maintenances are dropped; any stage other than the two handled below reads as
    // unknown.
    if (stage == "COMPLETED") continue;
    MaintenanceReading mr{Text(m, "url"), Text(m, "name"),
                          stage == "INPROGRESS" ? "in_progress"
                          : stage == "NOTSTARTEDYET" ? "scheduled"
                                                     : "unknown",
                          EventDate(Text(m, "start"), "maintenance start"), std::nullopt};
    // The duration is in minutes, as a number or as text.
    const std::string minutes = Text(m, "duration");
    char* end = nullptr;
    const double d = std::strtod(minutes.c_str(), &end);
    // An end is set only when there is a start and the duration is wholly a number (end points at
    // its terminator), finite, non-negative and under 1e7: "90" adds 5400, while "90 min" leaves
    // no end.
    if (mr.start && !minutes.empty() && end != nullptr && *end == '\0' && std::isfinite(d) && d >= 0 &&
        d < 1e7) {
      mr.end = *mr.start + d * 60;
    }
    AddMaintenance(e, std::move(mr));
  }
  for (const auto& c : Array(j, "components")) {
    if (auto status = AddComponent(r, Text(c, "name"), Word(kWords, Text(c, "status"), "instatus"),
                                   "instatus");
        !status.Ok()) {
      return status.Error();
    }
  }
  const std::string state = Text(*page, "status");
  // UP and UNDERMAINTENANCE are taken as they are, whatever the incidents or components say.
  if (state == "UP") {
    r.overall = 1;
  } else if (state == "UNDERMAINTENANCE") {
    r.overall = 2;
  } else if (state == "HASISSUES") {
    // How bad only the incidents (or components) say.
    r.overall = std::max(worst_incident, WorstState(r));
    // Issues reported with nothing at 3 or above read as Unknown: HASISSUES with only OPERATIONAL
    // components and no incidents gives 1, then 0.
    if (r.overall < 3) r.overall = 0;
  } else {
    // Any other page state goes to Word with an empty table, so it is never among the known words.
    r.overall = Word({}, state, "instatus");
  }
  FinishEvents(e);
  r.events = std::move(e);
  return r;
}

utils::Result<PageReading> ReadInstatus(const ReadContext& ctx) {
  auto body = Fetch(ctx, At(ctx.target, "/summary.json"));
  if (!body) return body.Error();
  return DecodeInstatus(*body);
}

}  // namespace metrics
