#include "metrics/engines.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <set>
#include <nlohmann/json.hpp>

#include "httpclient/client.h"
#include "logger/logger.h"
#include "metrics/events.h"
#include "metrics/json.h"
#include "metrics/labels.h"
#include "metrics/records.h"
#include "utils/ascii.h"
#include "utils/url.h"
#include "utils/utf8.h"

namespace metrics {
namespace {

using Json = nlohmann::json;

constexpr std::array<std::string_view, 11> kNames = {
    "unknown", "atlassian", "statusio", "incidentio", "instatus",   "betterstack",
    "cachet",  "sorry",     "statuspal", "slack",     "googlecloud"};

// Pages of a paginated list read at most, per collection.
constexpr int kMaxListPages = 20;

utils::Error ShapeError(std::string_view engine, std::string_view what) {
  return utils::Error(std::string("json: not ") + std::string(engine) + " " + std::string(what),
                      utils::ErrorKind::kParse);
}

utils::Result<Json> ParseDocument(std::string_view body) {
  try {
    if (!detail::NeedsRepair(body)) return Json::parse(body.begin(), body.end());
    detail::RepairedInput input(body);
    return Json::parse(detail::RepairedIterator(&input), detail::RepairedIterator());
  } catch (const std::exception& e) {
    return utils::Error(std::string("json: ") + e.what(), utils::ErrorKind::kParse);
  }
}

const Json* Member(const Json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const Json* Path(const Json& j, std::initializer_list<std::string_view> keys) {
  const Json* at = &j;
  for (auto key : keys) {
    at = Member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// A member as text: strings as they are, numbers as written, anything else
// empty. Cut like every text taken from a page.
std::string Text(const Json* j) {
  if (j == nullptr) return {};
  std::string out;
  if (j->is_string()) {
    out = j->get_ref<const std::string&>();
  } else if (j->is_number_integer() || j->is_number_unsigned()) {
    out = j->dump();
  } else if (j->is_number_float()) {
    out = j->dump();
  } else if (j->is_boolean()) {
    out = j->get<bool>() ? "true" : "false";
  }
  if (out.size() > kMaxRecordTextBytes) out = std::string(utils::CutUtf8(out, kMaxRecordTextBytes));
  return out;
}

std::string Text(const Json& j, std::string_view key) { return Text(Member(j, key)); }

const Json& EmptyArray() {
  static const Json kEmpty = Json::array();
  return kEmpty;
}

// The array at `key`, or an empty one.
const Json& Array(const Json& j, std::string_view key) {
  const Json* a = Member(j, key);
  return a != nullptr && a->is_array() ? *a : EmptyArray();
}

// A word of an engine's vocabulary on the status scale; any other word is 0,
// with a debug log that names it.
StatusCode Word(const std::map<std::string, StatusCode, std::less<>>& words, std::string_view word,
                std::string_view engine) {
  if (auto it = words.find(word); it != words.end()) return it->second;
  logger::Debug(logger::Fields{{"engine", std::string(engine)}, {"word", std::string(word)}},
                "An engine's word that maps to no state");
  return 0;
}

utils::Status AddComponent(PageReading& r, std::string name, StatusCode status,
                           std::string_view engine) {
  if (r.components.size() >= kMaxPageComponents) {
    return utils::Error("more than " + std::to_string(kMaxPageComponents) + " components on the " +
                            std::string(engine) + " page",
                        utils::ErrorKind::kParse);
  }
  r.components.push_back({std::move(name), status});
  return {};
}

// Components named in several places take their worst state.
void SetWorst(std::map<std::string, StatusCode>& states, const std::string& name, StatusCode s) {
  auto [it, made] = states.try_emplace(name, s);
  if (!made) it->second = std::max(it->second, s);
}

utils::Status TakeComponents(PageReading& r, const std::map<std::string, StatusCode>& states,
                             std::string_view engine) {
  for (const auto& [name, s] : states) {
    if (auto status = AddComponent(r, name, s, engine); !status.Ok()) return status;
  }
  return {};
}

// A date that may come without a zone, which then means UTC.
std::optional<double> DateUTC(std::string text, std::string_view what) {
  if (text.size() >= 19 && text.find_first_of("Zz+", 19) == std::string::npos &&
      text.find('-', 19) == std::string::npos) {
    text += 'Z';
  }
  return EventDate(text, what);
}

void FinishEvents(EventsReading& e) {
  for (const char* stage : {"scheduled", "in_progress", "verifying"}) {
    e.maintenances_by_status.try_emplace(stage, 0);
  }
  for (const auto& impact : e.impacts) e.incidents_by_impact.try_emplace(impact, 0);
}

void AddIncident(EventsReading& e, IncidentReading i) {
  ++e.incidents_by_impact[i.impact];
  if (e.incidents.size() < kMaxPageEvents) e.incidents.push_back(std::move(i));
}

void AddMaintenance(EventsReading& e, MaintenanceReading m) {
  ++e.maintenances_by_status[m.status];
  if (e.maintenances.size() < kMaxPageEvents) e.maintenances.push_back(std::move(m));
}

// A word of `vocabulary`, or "unknown".
std::string Known(const std::vector<std::string>& vocabulary, const std::string& word) {
  return std::find(vocabulary.begin(), vocabulary.end(), word) != vocabulary.end() ? word
                                                                                  : "unknown";
}

// The target with its path and query replaced.
utils::Result<std::string> At(std::string_view target, std::string_view path,
                              std::string_view query = {}) {
  auto url = utils::ParseUrl(target);
  if (!url) return url.Error();
  url->path = std::string(path);
  url->query = std::string(query);
  url->force_query = false;
  url->fragment.clear();
  url->has_fragment = false;
  return url->String();
}

// The body of a document that must answer 2xx; any other answer is a
// document of the wrong shape.
utils::Result<std::string> Fetch(const ReadContext& ctx, const utils::Result<std::string>& url) {
  if (!url) return utils::Errorf("failed to parse URL: %w", url.Error());
  auto res = ctx.client.Get(*url, [](const httpclient::Response& r) -> utils::Status {
    if (r.status < 200 || r.status > 299) {
      return utils::Error("answered " + std::to_string(r.status), utils::ErrorKind::kParse);
    }
    return {};
  });
  if (!res) {
    logger::Error(logger::Fields{{"error", res.Error()}}, "Error fetching status page");
    return res.Error();
  }
  return std::move(res->body);
}

std::string HostOf(std::string_view target) {
  auto url = utils::ParseUrl(target);
  if (!url) return {};
  std::string host = url->host;
  if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos) {
    host.resize(colon);
  }
  return utils::ToLowerAscii(host);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string_view EngineName(Engine engine) {
  const auto i = static_cast<std::size_t>(engine);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

std::optional<Engine> EngineNamed(std::string_view name) {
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

// ---------------------------------------------------------------------------
// incident.io: the widget summary lists what is wrong, not every component.

utils::Result<PageReading> DecodeIncidentIO(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  const Json* ongoing = Member(j, "ongoing_incidents");
  if (ongoing == nullptr || !ongoing->is_array()) return ShapeError("incidentio", "summary");
  static const std::map<std::string, StatusCode, std::less<>> kImpact = {
      {"degraded_performance", 3}, {"partial_outage", 4}, {"full_outage", 5}};
  PageReading r;
  r.service = Text(j, "page_title");
  EventsReading e;
  e.impacts = {"degraded_performance", "partial_outage", "full_outage"};
  std::map<std::string, StatusCode> states;
  StatusCode worst = 1;
  for (const auto& inc : *ongoing) {
    const std::string impact = Text(inc, "current_worst_impact");
    const StatusCode code = Word(kImpact, impact, "incidentio");
    worst = std::max(worst, code);
    for (const auto& c : Array(inc, "affected_components")) SetWorst(states, Text(c, "name"), code);
    AddIncident(e, {Text(inc, "id"), Text(inc, "name"), Known(e.impacts, impact), Text(inc, "status"),
                    EventDate(Text(inc, "started_at"), "incident start")});
  }
  for (const auto& m : Array(j, "in_progress_maintenances")) {
    worst = std::max(worst, StatusCode{2});
    for (const auto& c : Array(m, "affected_components")) SetWorst(states, Text(c, "name"), 2);
    AddMaintenance(e, {Text(m, "id"), Text(m, "name"), "in_progress",
                       EventDate(Text(m, "started_at"), "maintenance start"),
                       EventDate(Text(m, "scheduled_end_at"), "maintenance end")});
  }
  for (const auto& m : Array(j, "scheduled_maintenances")) {
    AddMaintenance(e, {Text(m, "id"), Text(m, "name"), "scheduled",
                       EventDate(Text(m, "starts_at"), "maintenance start"),
                       EventDate(Text(m, "ends_at"), "maintenance end")});
  }
  if (auto status = TakeComponents(r, states, "incidentio"); !status.Ok()) return status.Error();
  r.overall = std::max(worst, WorstState(r));
  FinishEvents(e);
  r.events = std::move(e);
  return r;
}

utils::Result<PageReading> ReadIncidentIO(const ReadContext& ctx) {
  auto body = Fetch(ctx, At(ctx.target, "/api/v1/summary"));
  if (!body) return body.Error();
  return DecodeIncidentIO(*body);
}

// ---------------------------------------------------------------------------
// Instatus: the page's state and its open incidents and maintenances; no
// public component list.

utils::Result<PageReading> DecodeInstatus(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  const Json* page = Member(j, "page");
  if (page == nullptr || !page->is_object() || !Member(*page, "status")) {
    return ShapeError("instatus", "summary");
  }
  static const std::map<std::string, StatusCode, std::less<>> kWords = {
      {"OPERATIONAL", 1}, {"UNDERMAINTENANCE", 2}, {"DEGRADEDPERFORMANCE", 3},
      {"PARTIALOUTAGE", 4}, {"MINOROUTAGE", 4},   {"MAJOROUTAGE", 5}};
  PageReading r;
  r.service = Text(*page, "name");
  EventsReading e;
  e.impacts = {"degradedperformance", "partialoutage", "minoroutage", "majoroutage"};
  StatusCode worst_incident = 0;
  for (const auto& inc : Array(j, "activeIncidents")) {
    const std::string impact = Text(inc, "impact");
    worst_incident = std::max(worst_incident, Word(kWords, impact, "instatus"));
    const std::string url = Text(inc, "url");
    AddIncident(e, {url.empty() ? Text(inc, "id") : url, Text(inc, "name"),
                    Known(e.impacts, utils::ToLowerAscii(impact)), utils::ToLowerAscii(Text(inc, "status")),
                    EventDate(Text(inc, "started"), "incident start")});
  }
  for (const auto& m : Array(j, "activeMaintenances")) {
    const std::string stage = Text(m, "status");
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
  if (state == "UP") {
    r.overall = 1;
  } else if (state == "UNDERMAINTENANCE") {
    r.overall = 2;
  } else if (state == "HASISSUES") {
    // How bad only the incidents (or components) say.
    r.overall = std::max(worst_incident, WorstState(r));
    if (r.overall < 3) r.overall = 0;
  } else {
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

// ---------------------------------------------------------------------------
// Better Stack: a JSON:API document; resources are the components.

utils::Result<PageReading> DecodeBetterStack(std::string_view body) {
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
    r.overall = Word(kStates, utils::ToLowerAscii(Text(*attributes, "aggregate_state")), "betterstack");
  }
  for (const auto& item : Array(j, "included")) {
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
  if (r.overall == 0) r.overall = WorstState(r);
  return r;
}

utils::Result<PageReading> ReadBetterStack(const ReadContext& ctx) {
  auto body = Fetch(ctx, At(ctx.target, "/index.json"));
  if (!body) return body.Error();
  return DecodeBetterStack(*body);
}

// ---------------------------------------------------------------------------
// Cachet 2 (/api/v1) and 3 (/api): paginated component lists.

utils::Result<bool> DecodeCachetComponents(std::string_view body, PageReading& r) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  const Json* data = Member(j, "data");
  if (data == nullptr || !data->is_array()) return ShapeError("cachet", "component list");
  static const std::map<std::string, StatusCode, std::less<>> kStates = {
      {"1", 1}, {"2", 3}, {"3", 4}, {"4", 5}, {"5", 0}, {"6", 2}};
  for (const auto& item : *data) {
    const Json* a = Member(item, "attributes");  // 3.x
    const Json& c = a != nullptr ? *a : item;
    const Json* enabled = Member(c, "enabled");
    if (enabled != nullptr && enabled->is_boolean() && !enabled->get<bool>()) continue;
    std::string status = Text(c, "status");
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
    return current != nullptr && total != nullptr && current->is_number() && total->is_number() &&
           current->get<double>() < total->get<double>();
  }
  const Json* next = Path(j, {"links", "next"});
  return next != nullptr && next->is_string() && !next->get_ref<const std::string&>().empty();
}

utils::Result<PageReading> ReadCachet(const ReadContext& ctx) {
  PageReading r;
  r.service = HostOf(ctx.target);
  // 2.x first; a page without /api/v1 is 3.x.
  std::string path = "/api/v1/components";
  for (int page = 1; page <= kMaxListPages; ++page) {
    auto body = Fetch(ctx, At(ctx.target, path, "per_page=100&page=" + std::to_string(page)));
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
  r.overall = std::max<StatusCode>(1, WorstState(r));
  if (r.components.empty()) r.overall = 0;
  return r;
}

// ---------------------------------------------------------------------------
// Sorry: the page's state, and a paginated component tree.

utils::Status DecodeSorryStatus(std::string_view body, PageReading& r) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json* page = Member(*doc, "page");
  if (page == nullptr || !Member(*page, "state")) return ShapeError("sorry", "status");
  static const std::map<std::string, StatusCode, std::less<>> kStates = {
      {"operational", 1}, {"under_maintenance", 2}, {"degraded", 3}, {"partially-degraded", 4}};
  r.service = Text(*page, "name");
  r.overall = Word(kStates, Text(*page, "state"), "sorry");
  return {};
}

utils::Result<bool> DecodeSorryComponents(std::string_view body, std::vector<SorryComponent>& out) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json* list = Member(*doc, "components");
  if (list == nullptr || !list->is_array()) return ShapeError("sorry", "component list");
  static const std::map<std::string, StatusCode, std::less<>> kStates = {
      {"operational", 1}, {"under_maintenance", 2}, {"degraded", 3}, {"partially-degraded", 4}};
  for (const auto& c : *list) {
    if (out.size() >= kMaxPageComponents) {
      return utils::Error("more than " + std::to_string(kMaxPageComponents) + " components",
                          utils::ErrorKind::kParse);
    }
    out.push_back({Text(c, "id"), Text(c, "parent_id"), Text(c, "name"),
                   Word(kStates, Text(c, "state"), "sorry")});
  }
  const Json* next = Path(*doc, {"meta", "next_page"});
  return next != nullptr && !next->is_null() && !Text(next).empty();
}

utils::Result<PageReading> ReadSorry(const ReadContext& ctx) {
  PageReading r;
  auto status = Fetch(ctx, At(ctx.target, "/api/v1/status"));
  if (!status) return status.Error();
  if (auto s = DecodeSorryStatus(*status, r); !s.Ok()) return s.Error();
  std::vector<SorryComponent> all;
  for (int page = 1; page <= kMaxListPages; ++page) {
    auto body = Fetch(ctx, At(ctx.target, "/api/v1/components", "page=" + std::to_string(page)));
    if (!body) return body.Error();
    auto more = DecodeSorryComponents(*body, all);
    if (!more) return more.Error();
    if (!*more) break;
  }
  // A component that others hang under is a group, not a component.
  std::set<std::string> parents;
  for (const auto& c : all) {
    if (!c.parent_id.empty()) parents.insert(c.parent_id);
  }
  for (auto& c : all) {
    if (!c.id.empty() && parents.contains(c.id)) continue;
    if (auto s = AddComponent(r, std::move(c.name), c.status, "sorry"); !s.Ok()) return s.Error();
  }
  if (r.overall == 0) r.overall = WorstState(r);
  return r;
}

// ---------------------------------------------------------------------------
// Statuspal: a summary with a tree of services; leaves are components.

namespace {

StatusCode StatuspalState(const Json* type) {
  if (type == nullptr || type->is_null()) return 1;
  static const std::map<std::string, StatusCode, std::less<>> kTypes = {
      {"scheduled", 2}, {"minor", 3}, {"major", 5}};
  return Word(kTypes, Text(type), "statuspal");
}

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
    AddIncident(e, {Text(inc, "id"), Text(inc, "title"), Known(e.impacts, Text(inc, "type")), "open",
                    DateUTC(Text(inc, "starts_at"), "incident start")});
  }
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
    subdomain = path.substr(path.rfind('/') + 1);
    url = At(ctx.target, "/api/v2/status_pages/" + subdomain + "/summary");
  }
  if (subdomain.empty()) return utils::Error("no Statuspal page named in the address");
  auto body = Fetch(ctx, url);
  if (!body) return body.Error();
  return DecodeStatuspal(*body);
}

// ---------------------------------------------------------------------------
// Slack: the services named by active issues.

utils::Result<PageReading> DecodeSlack(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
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
    if (status == "resolved" || status == "completed" || status == "cancelled") continue;
    const bool planned = status == "scheduled";
    const StatusCode code = planned ? 2 : Word(kTypes, type, "slack");
    for (const auto& service : Array(inc, "services")) SetWorst(states, Text(&service), code);
    if (planned) {
      AddMaintenance(e, {Text(inc, "id"), Text(inc, "title"), "scheduled", std::nullopt, std::nullopt});
    } else {
      AddIncident(e, {Text(inc, "id"), Text(inc, "title"), Known(e.impacts, type), status,
                      EventDate(Text(inc, "date_created"), "incident start")});
    }
  }
  if (auto status = TakeComponents(r, states, "slack"); !status.Ok()) return status.Error();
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

// ---------------------------------------------------------------------------
// Google Cloud: ongoing incidents make their products' components.

utils::Result<PageReading> DecodeGoogleCloud(std::string_view body) {
  auto doc = ParseDocument(body);
  if (!doc) return doc.Error();
  const Json& j = *doc;
  if (!j.is_array()) return ShapeError("googlecloud", "incident list");
  static const std::map<std::string, StatusCode, std::less<>> kImpact = {
      {"SERVICE_INFORMATION", 3}, {"SERVICE_DISRUPTION", 4}, {"SERVICE_OUTAGE", 5}};
  PageReading r;
  r.service = "Google Cloud";
  EventsReading e;
  e.impacts = {"service_information", "service_disruption", "service_outage"};
  std::map<std::string, StatusCode> states;
  for (const auto& inc : j) {
    if (!inc.is_object() || Member(inc, "id") == nullptr) {
      return ShapeError("googlecloud", "incident list");
    }
    const Json* end = Member(inc, "end");
    if (end != nullptr && !end->is_null()) continue;  // over
    const std::string impact = Text(inc, "status_impact");
    const StatusCode code = Word(kImpact, impact, "googlecloud");
    for (const auto& p : Array(inc, "affected_products")) SetWorst(states, Text(p, "title"), code);
    const Json* update = Member(inc, "most_recent_update");
    AddIncident(e, {Text(inc, "id"), Text(inc, "external_desc"),
                    Known(e.impacts, utils::ToLowerAscii(impact)),
                    update != nullptr ? utils::ToLowerAscii(Text(*update, "status")) : std::string(),
                    EventDate(Text(inc, "begin"), "incident start")});
  }
  if (auto status = TakeComponents(r, states, "googlecloud"); !status.Ok()) return status.Error();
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
