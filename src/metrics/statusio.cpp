// The Status.io reader: the front page is read with its body left to us, so
// the reader bounds what it buffers and what it lets the HTML parser attempt.

#include "metrics/statusio.h"

#include "metrics/events.h"

#include <algorithm>

#include "html/document.h"
#include "html/selector.h"
#include "html/shape.h"
#include "html/text.h"
#include "httpclient/client.h"
#include "logger/logger.h"
#include "metrics/labels.h"
#include "utils/url.h"
#include "utils/duration.h"
#include "utils/format.h"

namespace metrics {
namespace {

// ---------------------------------------------------------------------------
// Picking the parts of a parsed page.

// Longest texts taken from the page: a component name before trimming, and a
// state text (the longest word of the tables is far shorter, so a longer text
// maps to 0 whether cut or not).
constexpr std::size_t kMaxNameTextBytes = 64 * 1024;
constexpr std::size_t kMaxStateTextBytes = 64;

struct Selectors {
  html::Selector title = Parse("title");
  html::Selector component = Parse(".component");
  html::Selector component_name = Parse(".component_name");
  html::Selector component_status = Parse(".component-status");
  html::Selector statusbar = Parse("#statusbar_text");

  // The selectors are fixed and valid.
  static html::Selector Parse(std::string_view text) { return *html::Selector::Parse(text); }
};

const Selectors& PageSelectors() {
  static const Selectors kSelectors;
  return kSelectors;
}

std::string TrimmedName(const html::Selection& element) {
  std::string name(html::TrimUnicodeSpace(element.Text(kMaxNameTextBytes)));
  if (name.size() > kMaxPageLabelBytes) {
    name = std::string(html::TrimUnicodeSpace(html::CutUtf8(name, kMaxPageLabelBytes)));
  }
  return name;
}

// Reads the body, at most kMaxStatusIOBodyBytes of it, into one buffer.
utils::Result<std::string> ReadBody(httpclient::BodyReader& body) {
  constexpr std::size_t kChunk = 64 * 1024;
  std::string out;
  for (;;) {
    const std::size_t room = kMaxStatusIOBodyBytes + 1 - out.size();
    const std::size_t want = std::min(kChunk, room);
    const std::size_t old = out.size();
    out.resize(old + want);
    auto n = body.Read(out.data() + old, want);
    if (!n) return n.Error();
    out.resize(old + *n);
    if (*n == 0) return out;
    if (out.size() > kMaxStatusIOBodyBytes) {
      return utils::Error("response body exceeds " + std::to_string(kMaxStatusIOBodyBytes) +
                          " bytes");
    }
  }
}

// Closes the body on every way out of the reader.
class BodyCloser {
 public:
  explicit BodyCloser(httpclient::BodyReader* body) : body_(body) {}
  ~BodyCloser() {
    if (body_ == nullptr) return;
    if (auto status = body_->Close(); !status.Ok()) {
      logger::Error(logger::Fields{{"error", status.Error()}}, "Error closing response body");
    }
  }
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  httpclient::BodyReader* body_;
};

}  // namespace

utils::Result<StatusIOPage> ReadStatusIOPage(std::string_view body, Deadline deadline) {
  html::ParseLimits limits;
  limits.max_depth = html::kMaxDepth;
  limits.max_work = html::kMaxWork;
  limits.max_input_bytes = kMaxStatusIOBodyBytes;
  limits.max_memory_bytes = kMaxHTMLParseMemory;
  limits.max_duration = kMaxHTMLParseTime;
  if (deadline != kNoDeadline) limits.deadline = deadline;
  auto doc = html::Document::Parse(body, limits);
  if (!doc) return doc.Error();
  const Selectors& sel = PageSelectors();
  const html::Selection root = doc->Root();

  const html::Selection components = root.Find(sel.component);
  if (components.Size() > kMaxPageComponents) {
    return utils::Error("more than " + std::to_string(kMaxPageComponents) +
                        " components on the page");
  }
  StatusIOPage page;
  page.service = std::string(html::CutAtSpace(root.Find(sel.title).Text(kMaxPageLabelBytes)));
  page.components.reserve(components.Size());
  for (const html::Selection component : components) {
    StatusIOPage::Component c;
    c.name = TrimmedName(component.Find(sel.component_name).First());
    c.state = component.Find(sel.component_status).First().Text(kMaxStateTextBytes);
    page.components.push_back(std::move(c));
  }
  page.overall = root.Find(sel.statusbar).First().Text(kMaxStateTextBytes);
  return page;
}

StatusCode StatusIOComponentStatus(std::string_view state) {
  if (state == "Operational") return 1;
  if (state == "Planned Maintenance") return 2;
  if (state == "Degraded Performance") return 3;
  if (state == "Partial Service Disruption") return 4;
  if (state == "Service Disruption") return 5;
  if (state == "Security Issue") return 6;
  return 0;
}

StatusCode StatusIOOverallStatus(std::string_view description) {
  if (description == "All Systems Operational") return 1;
  if (description == "Planned Maintenance In Progress") return 2;
  if (description == "Active Issue") return 4;
  return 0;
}

namespace {

// The page's incidents and maintenances from the public status API. Its
// failure leaves the components read from the page as they are.
void ReadStatusIOEvents(const ReadContext& ctx, const std::string& page_id,
                        PageReading& reading) {
  std::string api = ctx.options.statusio_api;
  while (!api.empty() && api.back() == '/') api.pop_back();
  const std::string url = api + "/1.0/status/" + page_id;
  EventsReading events;
  auto res = ctx.client.Get(url, [&](const httpclient::Response& r) -> utils::Status {
    if (r.status < 200 || r.status > 299) {
      return utils::Error("the status API answered " + std::to_string(r.status));
    }
    auto decoded = DecodeStatusIOEvents(r.body);
    if (!decoded) return decoded.Error();
    events = std::move(*decoded);
    return {};
  });
  if (!res) {
    EventsFailed(reading, res.Error());
    return;
  }
  reading.events = std::move(events);
}

}  // namespace

utils::Result<PageReading> ReadStatusIO(const ReadContext& ctx) {
  logger::Info("Fetching Status.io page", "url", TargetText(ctx.target));
  auto url = utils::WithPath(ctx.target, "/");
  if (!url) return utils::Errorf("failed to parse URL: %w", url.Error());

  auto res = ctx.client.GetUnread(*url);
  if (!res) {
    logger::Error(logger::Fields{{"error", res.Error()}}, "Error fetching status page");
    return res.Error();
  }
  BodyCloser closer(res->body.get());

  // The body's buffer lives only until the page has been read from it.
  std::string page_id;
  auto page = [&]() -> utils::Result<StatusIOPage> {
    if (!res->body) return ReadStatusIOPage({}, ctx.deadline);
    auto body = ReadBody(*res->body);
    if (!body) return body.Error();
    if (ctx.options.incidents) page_id = FindStatusIOPageId(*body);
    return ReadStatusIOPage(*body, ctx.deadline);
  }();
  if (!page) {
    logger::Error(logger::Fields{{"error", page.Error()}}, "Error parsing response body");
    // A front page that arrived and could not be read counts as a parse
    // failure, however it failed.
    return utils::Error(page.Error().Text(), utils::ErrorKind::kParse, page.Error());
  }

  PageReading reading;
  reading.service = std::move(page->service);
  reading.components.reserve(page->components.size());
  for (auto& component : page->components) {
    reading.components.push_back(
        {std::move(component.name), StatusIOComponentStatus(component.state)});
  }
  reading.overall = StatusIOOverallStatus(page->overall);
  reading.engine_matched = !reading.components.empty();
  if (!page_id.empty()) ReadStatusIOEvents(ctx, page_id, reading);
  logger::Info("Fetched Status.io page", "url", TargetText(ctx.target), "duration",
               utils::DurationText(res->response.timing.total));
  return reading;
}

}  // namespace metrics
