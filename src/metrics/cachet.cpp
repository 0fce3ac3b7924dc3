// The Cachet 2 and 3 reader.

#include "metrics/engines.h"

#include "metrics/engine_json.h"

namespace metrics {

using namespace engine_detail;

// Cachet 2 (/api/v1) and 3 (/api): paginated component lists.

utils::Result<bool> DecodeCachetComponents(std::string_view body, PageReading& r) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  const Json* data = Member(j, "data");
  // The component list must be an array under data, in both generations. An object or a missing
  // data fails the read.
  if (data == nullptr || !data->is_array()) return ShapeError("cachet", "component list");
  static const std::map<std::string, StatusCode, std::less<>> kStates = {
      {"1", 1}, {"2", 3}, {"3", 4}, {"4", 5}, {"5", 0}, {"6", 2}};
  for (const auto& item : *data) {
    const Json* a = Member(item, "attributes");  // 3.x
    // 3.x wraps each component's fields in attributes, while 2.x puts them on the item itself, so
    // c is whichever of the two holds them.
    const Json& c = a != nullptr ? *a : item;
    const Json* enabled = Member(c, "enabled");
    // Only an explicit false skips a component. A missing or non-boolean enabled keeps it.
    if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) continue;
    std::string status = Text(c, "status");
    // In 3.x the status is an object whose value field holds the code, and that code replaces the
    // flat text read above.
    if (const Json* s = Member(c, "status"); s != nullptr && s->is_object()) {
      status = Text(*s, "value");
    }
    if (auto added = AddComponent(r, Text(c, "name"), Word(kStates, status, "cachet"), "cachet");
        !added.Ok()) {
      return added.Error();
    }
  }
  // 2.x: meta.pagination; 3.x: links.next.
  if (const Json* p = Path(j, {"meta", "pagination"})) {
    const Json* current = Member(*p, "current_page");
    const Json* total = Member(*p, "total_pages");
    // True asks the caller for another page. Page 2 of 3 gives true and page 3 of 3 gives false; a
    // missing or non-numeric field stops paging.
    return current != nullptr && total != nullptr && current->is_number() && total->is_number() &&
           current->get<double>() < total->get<double>();
  }
  const Json* next = Path(j, {"links", "next"});
  return next != nullptr && next->is_string() && !next->get_ref<const std::string&>().empty();
}

utils::Status DecodeCachetEvents(std::string_view incidents, std::string_view schedules,
                                 EventsReading& e) {
  auto inc = ParseDocument(incidents);
  if (!inc) return inc.Error();
  auto sch = ParseDocument(schedules);
  if (!sch) return sch.Error();
  const Json* inc_data = Member(*inc, "data");
  const Json* sch_data = Member(*sch, "data");
  if (inc_data == nullptr || !inc_data->is_array() || sch_data == nullptr || !sch_data->is_array()) {
    return ShapeError("cachet", "incident or schedule list");
  }
  // Cachet's incidents carry no impact of their own.
  e.impacts = {};
  // Indexed by incident status "0" to "3". Status "4" (fixed) never reaches it.
  static const char* const kStages[] = {"reported", "investigating", "identified", "watching", "fixed"};
  auto value = [](const Json& j, const char* key) {
    // 2.x: a number; 3.x: {"value": n}.
    const Json* v = Member(j, key);
    if (v != nullptr && v->is_object()) return Text(*v, "value");
    return Text(v);
  };
  auto date = [](const Json& j, const char* key, const char* what) {
    const Json* v = Member(j, key);
    if (v != nullptr && v->is_object()) return DateUTC(Text(*v, "string"), what);
    // The server's own zone, which the document does not name: read as UTC.
    return DateUTC(Text(v), what);
  };
  for (const auto& item : *inc_data) {
    const Json* a = Member(item, "attributes");
    const Json& i = a != nullptr ? *a : item;
    const std::string status = value(i, "status");
    if (status == "4" || status.empty()) continue;  // fixed
    // n is the single digit 0 to 3, or -1 for anything else. For example, "2" gives "identified",
    // while "7" or "12" give the stage "unknown".
    const int n = status.size() == 1 && status[0] >= '0' && status[0] <= '3' ? status[0] - '0' : -1;
    AddIncident(e, {Text(item, "id"), Text(i, "name"), "unknown", n >= 0 ? kStages[n] : "unknown",
                    date(i, "occurred_at", "incident start")});
  }
  for (const auto& item : *sch_data) {
    const Json* a = Member(item, "attributes");
    const Json& m = a != nullptr ? *a : item;
    const std::string status = value(m, "status");
    // Only schedules with status "0" (scheduled) or "1" (in progress) are kept.
    if (status != "0" && status != "1") continue;  // complete, or unknown
    MaintenanceReading mr{Text(item, "id"), Text(m, "name"), status == "0" ? "scheduled" : "in_progress",
                          date(m, "scheduled_at", "maintenance start"),
                          date(m, "completed_at", "maintenance end")};
    // When scheduled_at or completed_at gives no date, the plain scheduled or completed key is
    // tried.
    if (!mr.start) mr.start = date(m, "scheduled", "maintenance start");
    if (!mr.end) mr.end = date(m, "completed", "maintenance end");
    AddMaintenance(e, std::move(mr));
  }
  FinishEvents(e);
  return {};
}

utils::Result<PageReading> ReadCachet(const ReadContext& ctx) {
  PageReading r;
  r.service = HostOf(ctx.target);
  // 2.x first; a page without /api/v1 is 3.x.
  std::string path = "/api/v1/components";
  // At most kMaxListPages pages of 100 components are read. Components past that are not read.
  for (int page = 1; page <= kMaxListPages; ++page) {
    auto body = Fetch(ctx, At(ctx.target, path, "per_page=100&page=" + std::to_string(page)));
    // A parse failure on the first 2.x page means the host has no /api/v1. The loop restarts on
    // the 3.x path with page set to 0, so ++page makes it 1. Because the path then differs, this
    // switch happens at most once.
    if (!body && page == 1 && path == "/api/v1/components" &&
        body.Error().Is(utils::ErrorKind::kParse)) {
      path = "/api/components";
      page = 0;
      continue;
    }
    if (!body) return body.Error();
    auto more = DecodeCachetComponents(*body, r);
    if (!more) return more.Error();
    if (!*more) break;
  }
  // A page with components is never below 1, even when every component maps to 0. A page with none
  // is 0.
  r.overall = std::max<StatusCode>(1, WorstState(r));
  if (r.components.empty()) r.overall = 0;
  if (ctx.options.incidents) {
    // The most recent page of each list: what is open is recent.
    const std::string api = path == "/api/components" ? "/api" : "/api/v1";
    auto [incidents, schedules] =
        FetchBoth(ctx, At(ctx.target, api + "/incidents", "per_page=100&sort=id&order=desc"),
                  At(ctx.target, api + "/schedules", "per_page=100&sort=id&order=desc"));
    EventsReading e;
    // The first failure among the two fetches and the decode is kept. A failure there does not
    // fail the reading: it is recorded through EventsFailed and the components are still returned.
    utils::Status status = !incidents  ? utils::Status(incidents.Error())
                           : !schedules ? utils::Status(schedules.Error())
                                        : DecodeCachetEvents(*incidents, *schedules, e);
    if (status.Ok()) {
      r.events = std::move(e);
    } else {
      EventsFailed(r, status.Error());
    }
  }
  return r;
}

}  // namespace metrics
