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

}  // namespace metrics
