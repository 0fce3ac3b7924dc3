/*
 * Turns engine documents into event readings. Each decoder sets up RecordList entries whose
 * callbacks build incidents or maintenances from flat records and pass them to AddIncident or
 * AddMaintenance, which count every event but keep at most kMaxPageEvents. After the pass,
 * FinishEvents writes a zero count for each impact of the engine's vocabulary and each maintenance
 * stage not yet seen, so every page carries the same series. Unknown impact and stage words
 * collapse to "unknown". A separate scan finds a Status.io page id in front-page HTML.
 */
#include "metrics/events.h"

#include "logger/logger.h"
#include "utils/ascii.h"
#include "utils/timestamp.h"

namespace metrics {
namespace {

// A missing field reads as empty, so the checks below treat absent and empty values alike.
std::string Field(const Record& r, const char* name) {
  auto it = r.find(name);
  return it == r.end() ? std::string() : it->second;
}

// The stages of maintenances, each written for every page.
const std::vector<std::string> kStages = {"scheduled", "in_progress", "verifying"};

}  // namespace

void AddIncident(EventsReading& out, IncidentReading incident) {
  // The count rises before the cap, so counts stay exact even when only the first kMaxPageEvents
  // incidents are kept.
  ++out.incidents_by_impact[incident.impact];
  if (out.incidents.size() < kMaxPageEvents) out.incidents.push_back(std::move(incident));
}

void AddMaintenance(EventsReading& out, MaintenanceReading maintenance) {
  ++out.maintenances_by_status[maintenance.status];
  if (out.maintenances.size() < kMaxPageEvents) out.maintenances.push_back(std::move(maintenance));
}

void FinishEvents(EventsReading& out) {
  // try_emplace leaves counts already made untouched and adds 0 only for words not yet seen.
  for (const auto& stage : kStages) out.maintenances_by_status.try_emplace(stage, 0);
  for (const auto& impact : out.impacts) out.incidents_by_impact.try_emplace(impact, 0);
}

std::string InVocabulary(const std::vector<std::string>& words, const std::string& word) {
  for (const auto& w : words) {
    if (w == word) return word;
  }
  return "unknown";
}

void EventsFailed(PageReading& reading, const utils::Error& error) {
  // Only a parse-kind error counts as a parse failure; fetch errors are logged and flagged but not
  // counted.
  if (error.Is(utils::ErrorKind::kParse)) ++reading.parse_failures;
  logger::Warn(logger::Fields{{"error", error}}, "Error fetching incidents and maintenances");
  reading.events_failed = true;
}

namespace {

bool IsHex(std::string_view s) {
  for (char c : s) {
    if (!utils::IsAsciiDigit(c) && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Status.io's codes for an incident's impact, as words.
std::string StatusIOImpact(std::string_view code) {
  if (code == "300") return "degraded_performance";
  if (code == "400") return "partial_service_disruption";
  if (code == "500") return "service_disruption";
  if (code == "600") return "security_event";
  return "unknown";
}

// Status.io's codes for an incident's stage, from its latest message.
std::string StatusIOStage(std::string_view state) {
  if (state == "100") return "investigating";
  if (state == "200") return "identified";
  if (state == "300") return "monitoring";
  return "unknown";
}

}  // namespace

std::optional<double> EventDate(std::string_view text, std::string_view what) {
  if (text.empty()) return std::nullopt;
  auto seconds = utils::ParseRFC3339(text);
  // An unparsable date is dropped rather than failing the read; the event is still added without
  // it.
  if (!seconds) {
    logger::Debug(logger::Fields{{"value", std::string(text)}, {"field", std::string(what)}},
                  "Leaving out a date that is not RFC 3339");
  }
  return seconds;
}

std::vector<RecordList> AtlassianEventLists(EventsReading& out) {
  // This vocabulary serves twice: it filters each incident's impact and lists the impacts
  // FinishEvents writes as 0.
  out.impacts = {"none", "minor", "major", "critical"};
  std::vector<RecordList> lists(2);
  lists[0].path = {"incidents"};
  lists[0].on_record = [&out](Record&& r) {
    const std::string status = Field(r, "status");
    // Closed incidents are not events of the page, so they are neither counted nor kept.
    if (status == "resolved" || status == "postmortem") return;
    IncidentReading incident{Field(r, "id"), Field(r, "name"),
                             InVocabulary(out.impacts, Field(r, "impact")), status, {}};
    const std::string started = Field(r, "started_at");
    // An empty started_at falls back to created_at.
    incident.started = EventDate(started.empty() ? Field(r, "created_at") : started,
                                 "incident start");
    AddIncident(out, std::move(incident));
  };
  lists[1].path = {"scheduled_maintenances"};
  lists[1].on_record = [&out](Record&& r) {
    const std::string status = InVocabulary(kStages, Field(r, "status"));
    // The raw word is checked because "completed" is outside kStages and would already read as
    // "unknown"; any other unlisted status is kept as "unknown".
    if (Field(r, "status") == "completed") return;
    MaintenanceReading m{Field(r, "id"), Field(r, "name"), status, {}, {}};
    m.start = EventDate(Field(r, "scheduled_for"), "maintenance start");
    m.end = EventDate(Field(r, "scheduled_until"), "maintenance end");
    AddMaintenance(out, std::move(m));
  };
  return lists;
}

utils::Result<EventsReading> DecodeAtlassianEvents(std::string_view body) {
  EventsReading out;
  std::vector<RecordList> lists = AtlassianEventLists(out);
  if (auto status = DecodeRecordLists(body, lists, 0); !status.Ok()) return status.Error();
  FinishEvents(out);
  return out;
}

utils::Result<EventsReading> DecodeStatusIOEvents(std::string_view body) {
  EventsReading out;
  out.impacts = {"degraded_performance", "partial_service_disruption", "service_disruption",
                 "security_event"};
  std::vector<RecordList> lists(3);
  lists[0].path = {"result", "incidents"};
  lists[0].on_record = [&out](Record&& r) {
    IncidentReading incident{Field(r, "_id"), Field(r, "name"),
                             StatusIOImpact(Field(r, "status_code")),
                             StatusIOStage(Field(r, "messages.state")), {}};
    incident.started = EventDate(Field(r, "datetime_open"), "incident start");
    AddIncident(out, std::move(incident));
  };
  for (std::size_t i = 1; i < 3; ++i) {
    // List 1 reads active maintenances, counted as in_progress; list 2 reads upcoming ones,
    // counted as scheduled.
    lists[i].path = {"result", "maintenance", i == 1 ? "active" : "upcoming"};
    lists[i].on_record = [&out, i](Record&& r) {
      MaintenanceReading m{Field(r, "_id"), Field(r, "name"), i == 1 ? "in_progress" : "scheduled",
                           {}, {}};
      m.start = EventDate(Field(r, "datetime_planned_start"), "maintenance start");
      m.end = EventDate(Field(r, "datetime_planned_end"), "maintenance end");
      AddMaintenance(out, std::move(m));
    };
  }
  if (auto status = DecodeRecordLists(body, lists, 0); !status.Ok()) return status.Error();
  // Only the absence of all three lists is an error; lists that were found but empty give a
  // reading with zero counts.
  if (!lists[0].found && !lists[1].found && !lists[2].found) {
    return utils::Error("json: the document has no result.incidents nor result.maintenance",
                        utils::ErrorKind::kParse);
  }
  FinishEvents(out);
  return out;
}

std::string FindStatusIOPageId(std::string_view html) {
  // Every history link in the page is tried before any plain /pages/ link.
  for (std::string_view marker : {"/pages/history/", "/pages/"}) {
    for (std::size_t at = html.find(marker); at != std::string_view::npos;
         at = html.find(marker, at + 1)) {
      // Near the end of the text the cut can be shorter than 24, which the size check rejects.
      const std::string_view id = html.substr(at + marker.size(), 24);
      if (id.size() == 24 && IsHex(id)) {
        const std::size_t after = at + marker.size() + 24;
        // The id is a whole path step.
        if (after == html.size() || html[after] == '/' || html[after] == '"' ||
            html[after] == '\'' || html[after] == '?' || html[after] == '#') {
          return std::string(id);
        }
      }
    }
  }
  return {};
}

}  // namespace metrics
