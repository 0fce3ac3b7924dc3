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

// From Status.io's public status API (`result.incidents`,
// `result.maintenance.active` and `.upcoming`), with or without a `status`
// wrapper beside `result`.
utils::Result<EventsReading> DecodeStatusIOEvents(std::string_view body);

// The id of a Status.io page (24 hex digits) as its front page links it
// (/pages/history/<id>, /pages/<id>/rss); empty when there is none.
std::string FindStatusIOPageId(std::string_view html);

// A date of a document in Unix seconds; none, with a debug log naming `what`,
// when it is missing or not RFC 3339.
std::optional<double> EventDate(std::string_view text, std::string_view what);

}  // namespace metrics
