// The Statuspal reader.

#include "metrics/engines.h"

#include "metrics/engine_json.h"

namespace metrics {

using namespace engine_detail;

// Statuspal: a summary with a tree of services; leaves are components.

namespace {

// A missing or null incident type maps to 1, Operational on the scale; any other text is looked up
// in the three-word table.
StatusCode StatuspalState(const Json* type) {
  if (type == nullptr || type->is_null()) return 1;
  static const std::map<std::string, StatusCode, std::less<>> kTypes = {
      {"scheduled", 2}, {"minor", 3}, {"major", 5}};
  return Word(kTypes, Text(type), "statuspal");
}

// Walks the services tree depth-first. A node with children adds only its leaves, never itself,
// and levels past depth 16 are dropped without error. The first failing AddComponent stops the
// walk.
utils::Status StatuspalLeaves(const Json& services, PageReading& r, int depth) {
  if (depth > 16) return {};  // deeper trees are not read further
  for (const auto& s : services) {
    const Json& children = Array(s, "children");
    if (!children.empty()) {
      if (auto status = StatuspalLeaves(children, r, depth + 1); !status.Ok()) return status;
      continue;
    }
    if (auto status = AddComponent(r, Text(s, "name"), StatuspalState(Member(s, "current_incident_type")),
                                   "statuspal");
        !status.Ok()) {
      return status;
    }
  }
  return {};
}

}  // namespace

utils::Result<PageReading> DecodeStatuspal(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  const Json* page = Member(j, "status_page");
  const Json* services = Member(j, "services");
  // Both the status_page object and a services array must be present; anything else is a shape
  // error.
  if (page == nullptr || services == nullptr || !services->is_array()) {
    return ShapeError("statuspal", "summary");
  }
  PageReading r;
  r.service = Text(*page, "name");
  if (auto status = StatuspalLeaves(*services, r, 0); !status.Ok()) return status.Error();
  r.overall = StatuspalState(Member(*page, "current_incident_type"));
  EventsReading e;
  e.impacts = {"minor", "major"};
  for (const auto& inc : Array(j, "incidents")) {
    // Every listed incident is reported with stage "open".
    AddIncident(e, {Text(inc, "id"), Text(inc, "title"), InVocabulary(e.impacts, Text(inc, "type")), "open",
                    DateUTC(Text(inc, "starts_at"), "incident start")});
  }
  // Entries of "maintenances" are in progress; those of "upcoming_maintenances" are scheduled.
  for (const char* list : {"maintenances", "upcoming_maintenances"}) {
    const bool active = std::string_view(list) == "maintenances";
    for (const auto& m : Array(j, list)) {
      AddMaintenance(e, {Text(m, "id"), Text(m, "title"), active ? "in_progress" : "scheduled",
                         DateUTC(Text(m, "starts_at"), "maintenance start"),
                         DateUTC(Text(m, "ends_at"), "maintenance end")});
    }
  }
  FinishEvents(e);
  r.events = std::move(e);
  return r;
}

utils::Result<PageReading> ReadStatuspal(const ReadContext& ctx) {
  // A hosted page (<subdomain>.statuspal.io) is read from statuspal's API;
  // any other address names the API's host and the page as its last step.
  const std::string host = HostOf(ctx.target);
  std::string subdomain;
  utils::Result<std::string> url = std::string();
  if (EndsWith(host, ".statuspal.io") || EndsWith(host, ".statuspal.eu")) {
    subdomain = host.substr(0, host.find('.'));
    url = "https://statuspal." + host.substr(host.size() - 2) + "/api/v2/status_pages/" + subdomain +
          "/summary";
  } else {
    auto parsed = utils::ParseUrl(ctx.target);
    if (!parsed) return parsed.Error();
    std::string path = parsed->path;
    while (!path.empty() && path.back() == '/') path.pop_back();
    // For a path "/pages/acme/" the trailing slashes go and the last step "acme" remains. An empty
    // path makes rfind return npos, npos + 1 wraps to 0, and the subdomain is empty, which the
    // check below refuses.
    subdomain = path.substr(path.rfind('/') + 1);
    url = At(ctx.target, "/api/v2/status_pages/" + subdomain + "/summary");
  }
  if (subdomain.empty()) return utils::Error("no Statuspal page named in the address");
  auto body = Fetch(ctx, url);
  if (!body) return body.Error();
  return DecodeStatuspal(*body);
}

}  // namespace metrics
