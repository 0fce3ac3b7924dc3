#pragma once

// Incidents and maintenances from the engines' documents: where their lists
// sit, and their words as the reading model has them.

#include <string>
#include <string_view>
#include <vector>

#include "metrics/reading.h"
#include "metrics/records.h"
#include "utils/error.h"

namespace metrics {

// From an Atlassian summary document (`incidents`, `scheduled_maintenances`).
// Resolved incidents and completed maintenances, which a summary does not
// list, are left out all the same.
utils::Result<EventsReading> DecodeAtlassianEvents(std::string_view body);
// The two lists behind it, whose records go into `out` (which must outlive
// them); FinishEvents(out) after the pass. For a pass that other decoders of
// the summary share.
std::vector<RecordList> AtlassianEventLists(EventsReading& out);

// From Status.io's public status API (`result.incidents`,
// `result.maintenance.active` and `.upcoming`), with or without a `status`
// wrapper beside `result`.
utils::Result<EventsReading> DecodeStatusIOEvents(std::string_view body);

// The id of a Status.io page (24 hex digits) as its front page links it
// (/pages/history/<id>, /pages/<id>/rss); empty when there is none.
std::string FindStatusIOPageId(std::string_view html);

// Building a reading: each incident and maintenance is counted, and kept
// up to kMaxPageEvents.
void AddIncident(EventsReading& events, IncidentReading incident);
void AddMaintenance(EventsReading& events, MaintenanceReading maintenance);
// Writes the counts every page has, none or not: each of `impacts`, and the
// maintenance stages scheduled, in_progress and verifying.
void FinishEvents(EventsReading& events);
// A word of `vocabulary` as it is; any other as "unknown", so that a page
// cannot make a label value of every word it likes.
std::string InVocabulary(const std::vector<std::string>& vocabulary, const std::string& word);

// A read of incidents and maintenances that failed while the page's
// components read: the failure is logged and counted (as a parse failure
// when a document did not decode), and the page's event series stay.
void EventsFailed(PageReading& reading, const utils::Error& error);

// A date of a document in Unix seconds; none, with a debug log naming `what`,
// when it is missing or not RFC 3339.
std::optional<double> EventDate(std::string_view text, std::string_view what);

}  // namespace metrics
