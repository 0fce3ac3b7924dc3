// The Sorry reader.

#include "metrics/engines.h"

#include <set>

#include "metrics/engine_json.h"

namespace metrics {

using namespace engine_detail;

// Sorry: the page's state, and a paginated component tree.

utils::Status DecodeSorryStatus(std::string_view body, PageReading& r) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json* page = Member(*doc, "page");
  // The page object with a state member is required; otherwise the read fails as a shape error.
  if (page == nullptr || !Member(*page, "state")) return ShapeError("sorry", "status");
  static const std::map<std::string, StatusCode, std::less<>> kStates = {
      {"operational", 1}, {"under_maintenance", 2}, {"degraded", 3}, {"partially-degraded", 4}};
  r.service = Text(*page, "name");
  r.overall = Word(kStates, Text(*page, "state"), "sorry");
  return {};
}

// Appends to out so components accumulate across pages, and returns whether the document names a
// next page.
utils::Result<bool> DecodeSorryComponents(std::string_view body, std::vector<SorryComponent>& out) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json* list = Member(*doc, "components");
  if (list == nullptr || !list->is_array()) return ShapeError("sorry", "component list");
  static const std::map<std::string, StatusCode, std::less<>> kStates = {
      {"operational", 1}, {"under_maintenance", 2}, {"degraded", 3}, {"partially-degraded", 4}};
  for (const auto& c : *list) {
    // The bound applies to components gathered from all pages so far, not this page alone.
    if (out.size() >= kMaxPageComponents) {
      return utils::Error("more than " + std::to_string(kMaxPageComponents) + " components",
                          utils::ErrorKind::kParse);
    }
    out.push_back({Text(c, "id"), Text(c, "parent_id"), Text(c, "name"),
                   Word(kStates, Text(c, "state"), "sorry")});
  }
  const Json* next = Path(*doc, {"meta", "next_page"});
  // A next page counts only when present, not null and of non-empty text.
  return next != nullptr && !next->is_null() && !Text(next).empty();
}

utils::Status DecodeSorryNotices(std::string_view body, EventsReading& e) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json* list = Member(*doc, "notices");
  if (list == nullptr || !list->is_array()) return ShapeError("sorry", "notice list");
  // Sorry incidents all carry impact "unknown", so no impact words are listed.
  e.impacts = {};
  for (const auto& n : *list) {
    const std::string type = Text(n, "type");
    const std::string timeline = Text(n, "timeline_state");
    const std::string state = Text(n, "state");
    if (type == "unplanned") {
      // An unplanned notice is an incident only while its timeline is present and it is neither
      // resolved nor a false alarm.
      if (timeline != "present" || state == "resolved" || state == "false_alarm") continue;
      AddIncident(e, {Text(n, "id"), Text(n, "subject"), "unknown", state,
                      EventDate(Text(n, "began_at"), "incident start")});
    } else if (type == "planned") {
      if (state != "scheduled" && state != "underway") continue;
      // underway becomes in_progress; only scheduled and underway notices reach this point.
      AddMaintenance(e, {Text(n, "id"), Text(n, "subject"), state == "underway" ? "in_progress" : "scheduled",
                         EventDate(Text(n, "began_at"), "maintenance start"),
                         EventDate(Text(n, "ended_at"), "maintenance end")});
    }
  }
  FinishEvents(e);
  return {};
}

utils::Result<PageReading> ReadSorry(const ReadContext& ctx) {
  PageReading r;
  auto components = [&](int page) {
    return At(ctx.target, "/api/v1/components", "page=" + std::to_string(page));
  };
  // The state and the first page of components do not depend on each other.
  auto [status, first_page] = FetchBoth(ctx, At(ctx.target, "/api/v1/status"), components(1));
  if (!status) return status.Error();
  if (auto s = DecodeSorryStatus(*status, r); !s.Ok()) return s.Error();
  std::vector<SorryComponent> all;
  // At most kMaxListPages pages are read; if the last of them still names a next page, the
  // components beyond it are not read.
  for (int page = 1; page <= kMaxListPages; ++page) {
    // Page 1 reuses the body fetched alongside the status.
    auto body = page == 1 ? std::move(first_page) : Fetch(ctx, components(page));
    if (!body) return body.Error();
    auto more = DecodeSorryComponents(*body, all);
    if (!more) return more.Error();
    if (!*more) break;
  }
  // A component that others hang under is a group, not a component.
  std::set<std::string> parents;
  // Parents are gathered from every page before any component is added, since a child may sit on
  // an earlier page than its group.
  for (const auto& c : all) {
    if (!c.parent_id.empty()) parents.insert(c.parent_id);
  }
  for (auto& c : all) {
    // A component with an empty id is never treated as a group.
    if (!c.id.empty() && parents.contains(c.id)) continue;
    if (auto s = AddComponent(r, std::move(c.name), c.status, "sorry"); !s.Ok()) return s.Error();
  }
  // The overall comes from the components only when the status word mapped to 0.
  if (r.overall == 0) r.overall = WorstState(r);
  // Notices are fetched only when incidents are asked for; a failed fetch or decode goes to
  // EventsFailed, and the components and overall are still returned.
  if (ctx.options.incidents) {
    auto notices = Fetch(ctx, At(ctx.target, "/api/v1/notices"));
    EventsReading e;
    const utils::Status status =
        notices ? DecodeSorryNotices(*notices, e) : utils::Status(notices.Error());
    if (status.Ok()) {
      r.events = std::move(e);
    } else {
      EventsFailed(r, status.Error());
    }
  }
  return r;
}

}  // namespace metrics
