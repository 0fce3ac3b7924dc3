#pragma once

// The engines by the names users see (labels, the `engine` parameter,
// fixture folders), and the readers of the engines beyond the first two.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/reading.h"
#include "utils/error.h"

namespace metrics {

// "atlassian", "statusio", "incidentio", ...; "unknown" for kUnknown.
std::string_view EngineName(Engine engine);
// The engine of a name; none for a name that is not one (nor "unknown").
std::optional<Engine> EngineNamed(std::string_view name);
// Every engine's name, in the order of the enum.
const std::vector<std::string_view>& EngineNames();

// Engines recognised by the page's host alone, without a request.
std::optional<Engine> EngineOfHost(std::string_view target);

// The readers: each fetches its engine's documents through ctx.client and
// returns a reading, or a read failure (ErrorKind::kParse when a document
// arrived in the wrong shape).
utils::Result<PageReading> ReadIncidentIO(const ReadContext& ctx);
utils::Result<PageReading> ReadInstatus(const ReadContext& ctx);
utils::Result<PageReading> ReadBetterStack(const ReadContext& ctx);
utils::Result<PageReading> ReadCachet(const ReadContext& ctx);
utils::Result<PageReading> ReadSorry(const ReadContext& ctx);
utils::Result<PageReading> ReadStatuspal(const ReadContext& ctx);
utils::Result<PageReading> ReadSlack(const ReadContext& ctx);
utils::Result<PageReading> ReadGoogleCloud(const ReadContext& ctx);

// The decoding half of each reader, for documents already fetched. Where an
// engine spreads a page over several documents, each is decoded into the
// reading in turn.
utils::Result<PageReading> DecodeIncidentIO(std::string_view summary);
utils::Result<PageReading> DecodeInstatus(std::string_view summary);
utils::Result<PageReading> DecodeBetterStack(std::string_view index);
// One page of Cachet's component list (2.x or 3.x shape) into `reading`;
// returns whether another page follows.
utils::Result<bool> DecodeCachetComponents(std::string_view body, PageReading& reading);
// Cachet's incident and schedule lists (2.x or 3.x) as events.
utils::Status DecodeCachetEvents(std::string_view incidents, std::string_view schedules,
                                 EventsReading& events);
utils::Status DecodeSorryStatus(std::string_view body, PageReading& reading);
// Sorry's notices: open unplanned ones are incidents, scheduled or underway
// planned ones maintenances.
utils::Status DecodeSorryNotices(std::string_view body, EventsReading& events);
// A Sorry component as listed, before groups are told from components.
struct SorryComponent {
  std::string id;
  std::string parent_id;
  std::string name;
  StatusCode status = 0;
};
utils::Result<bool> DecodeSorryComponents(std::string_view body, std::vector<SorryComponent>& out);
utils::Result<PageReading> DecodeStatuspal(std::string_view summary);
utils::Result<PageReading> DecodeSlack(std::string_view current);
utils::Result<PageReading> DecodeGoogleCloud(std::string_view incidents);

// The worst state among the components (the overall state of an engine
// that gives none); 0 without components.
StatusCode WorstState(const PageReading& reading);

}  // namespace metrics
