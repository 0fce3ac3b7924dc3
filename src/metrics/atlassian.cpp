// The Atlassian Statuspage reader: the JSON components document, decoded
// straight from the response body into the record (no document tree, so the
// memory a reply can take is the record itself).

#include "metrics/atlassian.h"

#include "metrics/events.h"

#include <cstdint>
#include <iterator>
#include <optional>

#include "httpclient/mediatype.h"
#include "logger/logger.h"
#include "metrics/json.h"
#include "metrics/labels.h"
#include "utils/url.h"
#include "utils/ascii.h"
#include "utils/duration.h"
#include "utils/format.h"

namespace metrics {
namespace {

constexpr std::string_view kComponentsPath = "/api/v2/components.json";
// Where the page's overall state lives when the components document leaves
// it out.
constexpr std::string_view kStatusPath = "/api/v2/status.json";
// The overall state, the unresolved incidents and the upcoming and ongoing
// maintenances in one document.
constexpr std::string_view kSummaryPath = "/api/v2/summary.json";

// Key matching without regard to letter case, as bytes.EqualFold has it:
// ASCII letters fold, and so do the two non-ASCII letters whose simple case
// folding reaches ASCII (U+017F LATIN SMALL LETTER LONG S is an s, U+212A
// KELVIN SIGN a k). `name` is lower-case ASCII.
bool KeyMatches(std::string_view key, std::string_view name) {
  // The two letters take more bytes than the ones they fold to, so a key of
  // the name's length can match only letter for letter.
  if (key.size() == name.size()) {
    for (std::size_t j = 0; j < key.size(); ++j) {
      if (utils::ToLowerAscii(key[j]) != name[j]) return false;
    }
    return true;
  }
  if (key.size() < name.size()) return false;
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    if (utils::ToLowerAscii(key[i]) == want) {
      ++i;
    } else if (want == 's' && key.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (want == 'k' && key.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// Decodes the SAX events of one document into the record. Each value event
// goes to the slot that the last key chose; frames remember which object or
// list is open.
class Decoder {
 public:
  // With `skip_components` the component list is passed over like an
  // unknown member: a summary's copy of it, which nothing reads.
  Decoder(AtlassianDocument& out, AtlassianDecodeInfo& info, bool skip_components = false)
      : out_(out), info_(info), skip_components_(skip_components) {}

  const std::string& Error() const { return error_; }

  bool null() {
    if (skip_ > 0) return true;
    switch (TakeSlot()) {
      case Slot::kComponents:
        out_.components.clear();
        return true;
      case Slot::kListItem:
        return AppendComponent();
      default:
        return true;  // null leaves the member as it was
    }
  }
  bool boolean(bool) { return Scalar("bool"); }
  bool number_integer(std::int64_t) { return Scalar("number"); }
  bool number_unsigned(std::uint64_t) { return Scalar("number"); }
  bool number_float(double, const std::string&) { return Scalar("number"); }

  bool string(std::string& value) {
    if (skip_ > 0) return true;
    const Slot slot = TakeSlot();
    std::string* target = TextSlot(slot);
    if (target != nullptr) {
      *target = std::move(value);
      return true;
    }
    if (slot == Slot::kIgnored) return true;
    return WrongKind("string", slot);
  }

  bool start_object(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Slot slot = TakeSlot();
    switch (slot) {
      case Slot::kTop:
        frames_.push_back(Frame::kRoot);
        return true;
      case Slot::kPage:
        frames_.push_back(Frame::kPage);
        return true;
      case Slot::kStatus:
        frames_.push_back(Frame::kStatus);
        return true;
      case Slot::kListItem:
        if (!AppendComponent()) return false;
        frames_.push_back(Frame::kComponent);
        return true;
      case Slot::kIgnored:
        skip_ = 1;
        return true;
      default:
        return WrongKind("object", slot);
    }
  }

  bool key(std::string& key) { return key_view(key); }
  bool key_view(std::string_view key) {
    if (skip_ > 0) return true;
    slot_ = Slot::kIgnored;
    switch (frames_.back()) {
      case Frame::kRoot:
        if (KeyMatches(key, "page")) {
          slot_ = Slot::kPage;
        } else if (KeyMatches(key, "components")) {
          if (!skip_components_) slot_ = Slot::kComponents;
        } else if (KeyMatches(key, "status")) {
          slot_ = Slot::kStatus;
          info_.has_status = true;
        }
        break;
      case Frame::kPage:
        if (KeyMatches(key, "name")) {
          slot_ = Slot::kPageName;
        } else if (KeyMatches(key, "url")) {
          slot_ = Slot::kPageURL;
        }
        break;
      case Frame::kComponent:
        if (KeyMatches(key, "name")) {
          slot_ = Slot::kComponentName;
        } else if (KeyMatches(key, "description")) {
          slot_ = Slot::kComponentDescription;
        } else if (KeyMatches(key, "status")) {
          slot_ = Slot::kComponentStatus;
        }
        break;
      case Frame::kStatus:
        if (KeyMatches(key, "indicator")) slot_ = Slot::kIndicator;
        break;
      case Frame::kList:
        break;
    }
    return true;
  }

  bool end_object() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    frames_.pop_back();
    slot_ = frames_.empty() ? Slot::kDone : NextSlot();
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Slot slot = TakeSlot();
    if (slot == Slot::kComponents) {
      out_.components.clear();  // a repeated key replaces the list
      frames_.push_back(Frame::kList);
      slot_ = Slot::kListItem;
      return true;
    }
    if (slot == Slot::kIgnored) {
      skip_ = 1;
      return true;
    }
    return WrongKind("array", slot);
  }

  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    frames_.pop_back();
    slot_ = frames_.empty() ? Slot::kDone : NextSlot();
    return true;
  }

  bool parse_error(std::size_t, const std::string& what) {
    error_ = "json: " + what;
    return false;
  }

 private:
  enum class Frame { kRoot, kPage, kStatus, kList, kComponent };
  enum class Slot {
    kTop,
    kDone,
    kIgnored,
    kPage,
    kComponents,
    kStatus,
    kListItem,
    kPageName,
    kPageURL,
    kComponentName,
    kComponentDescription,
    kComponentStatus,
    kIndicator,
  };

  // The slot for the value that starts now; after it, a list expects its
  // next item and an object its next key.
  Slot TakeSlot() {
    const Slot slot = slot_;
    slot_ = NextSlot();
    return slot;
  }
  Slot NextSlot() const {
    if (frames_.empty()) return Slot::kDone;
    return frames_.back() == Frame::kList ? Slot::kListItem : Slot::kIgnored;
  }

  std::string* TextSlot(Slot slot) {
    switch (slot) {
      case Slot::kPageName:
        return &out_.page.name;
      case Slot::kPageURL:
        return &out_.page.url;
      case Slot::kComponentName:
        return &out_.components.back().name;
      case Slot::kComponentDescription:
        return &out_.components.back().description;
      case Slot::kComponentStatus:
        return &out_.components.back().status;
      case Slot::kIndicator:
        return &out_.status.indicator;
      default:
        return nullptr;
    }
  }

  bool AppendComponent() {
    if (out_.components.size() >= kMaxPageComponents) {
      error_ =
          "json: more than " + std::to_string(kMaxPageComponents) + " components in the document";
      return false;
    }
    out_.components.emplace_back();
    return true;
  }

  bool Scalar(const char* kind) {
    if (skip_ > 0) return true;
    const Slot slot = TakeSlot();
    if (slot == Slot::kIgnored) return true;
    return WrongKind(kind, slot);
  }

  bool WrongKind(const char* kind, Slot slot) {
    const char* where = "the document";
    const char* want = "an object";
    switch (slot) {
      case Slot::kPage:
        where = "page";
        break;
      case Slot::kStatus:
        where = "status";
        break;
      case Slot::kComponents:
        where = "components";
        want = "an array";
        break;
      case Slot::kListItem:
        where = "components[]";
        break;
      case Slot::kPageName:
        where = "page.name";
        want = "a string";
        break;
      case Slot::kPageURL:
        where = "page.url";
        want = "a string";
        break;
      case Slot::kComponentName:
        where = "components[].name";
        want = "a string";
        break;
      case Slot::kComponentDescription:
        where = "components[].description";
        want = "a string";
        break;
      case Slot::kComponentStatus:
        where = "components[].status";
        want = "a string";
        break;
      case Slot::kIndicator:
        where = "status.indicator";
        want = "a string";
        break;
      default:
        break;
    }
    error_ =
        std::string("json: cannot decode ") + kind + " into " + where + ", which takes " + want;
    return false;
  }

  AtlassianDocument& out_;
  AtlassianDecodeInfo& info_;
  const bool skip_components_;
  std::vector<Frame> frames_;
  Slot slot_ = Slot::kTop;
  // Depth inside a value that no member takes.
  std::size_t skip_ = 0;
  std::string error_;
};

// What the status document gave: the page's overall indicator, or why it
// could not be had.
struct Overall {
  std::string indicator;
  std::optional<utils::Error> error;
};

// The status document's read, in two halves so that it can go beside
// another request: the processing of the answer, then what the read gave.
// Nothing is logged or counted here: the read may be started before it is
// known to be wanted (see Overall's use).
struct OverallRead {
  Overall out;

  httpclient::ResponseProcessor Processor() {
    return [this](const httpclient::Response& r) -> utils::Status {
      out = Overall{};
      if (!ShouldDecodeJSON(r)) return {};
      AtlassianDocument doc;
      if (auto status = DecodeAtlassianDocument(r.body, doc); !status.Ok()) return status;
      out.indicator = std::move(doc.status.indicator);
      return {};
    };
  }

  Overall Take(const utils::Result<httpclient::Response>& res) {
    if (!res) return Overall{.indicator = {}, .error = res.Error()};
    return std::move(out);
  }
};

// The overall indicator of a status document read; empty when it could not
// be had, which leaves the overall state Unknown without failing the read. A
// document that arrived and did not decode is counted.
std::string OverallIndicator(Overall overall, std::size_t* parse_failures) {
  if (overall.error) {
    // The client hands the decoding's own error back, kind and all.
    if (overall.error->Is(utils::ErrorKind::kParse)) ++*parse_failures;
    logger::Warn(logger::Fields{{"error", *overall.error}}, "Error fetching overall status");
    return {};
  }
  return std::move(overall.indicator);
}

// What the summary document gave.
struct Summary {
  bool there = false;   // it answered as a JSON document
  std::string indicator;
  bool has_status = false;
  EventsReading events;
  std::optional<utils::Error> error;  // the read failed (transport, decoding)
};

// The summary as a status document and as the page's incidents and
// maintenances, in one pass: it repeats every component, and reading it
// twice cost more than the rest of a probe. Its components are passed over:
// they come from the components document.
utils::Status DecodeSummary(std::string_view body, AtlassianDocument& doc,
                            AtlassianDecodeInfo& info, EventsReading& events) {
  std::vector<RecordList> lists = AtlassianEventLists(events);
  Decoder decoder(doc, info, /*skip_components=*/true);
  RecordsDecoder records(lists, 0);
  SaxTee<Decoder, RecordsDecoder> both(&decoder, &records);
  if (auto status = DecodeJson(body, &both, kMaxJsonDepth); !status.Ok()) return status;
  FinishEvents(events);
  return {};
}

// The summary document's read, in place of the status document when
// incidents are asked for, in two halves as the status document's. A page
// without one (an error status, or not JSON) is not a failure: it reads as
// it did without incidents.
struct SummaryRead {
  Summary out;

  httpclient::ResponseProcessor Processor() {
    return [this](const httpclient::Response& r) -> utils::Status {
      out = Summary{};
      if (!ShouldDecodeJSON(r)) return {};
      AtlassianDocument doc;
      AtlassianDecodeInfo info;
      EventsReading events;
      if (auto status = DecodeSummary(r.body, doc, info, events); !status.Ok()) return status;
      out.there = true;
      out.indicator = std::move(doc.status.indicator);
      out.has_status = info.has_status;
      out.events = std::move(events);
      return {};
    };
  }

  Summary Take(const utils::Result<httpclient::Response>& res) {
    if (!res) {
      Summary failed;
      failed.error = res.Error();
      return failed;
    }
    return std::move(out);
  }
};

// The document read beside the components document: the summary when
// incidents are read, else the status document.
struct Second {
  Summary summary;
  Overall overall;
};

class SecondRead {
 public:
  explicit SecondRead(const ReadContext& ctx) : incidents_(ctx.options.incidents) {
    auto url = utils::WithPath(ctx.target, incidents_ ? kSummaryPath : kStatusPath);
    if (url) url_ = std::move(*url);
  }

  // None when the page's address takes no such path: the read then gives
  // nothing, and is not asked for.
  const std::optional<std::string>& Url() const { return url_; }

  httpclient::ResponseProcessor Processor() {
    return incidents_ ? summary_.Processor() : overall_.Processor();
  }

  Second Take(const utils::Result<httpclient::Response>& res) {
    Second got;
    if (incidents_) {
      got.summary = summary_.Take(res);
    } else {
      got.overall = overall_.Take(res);
    }
    return got;
  }

  // The read on its own.
  Second Fetch(httpclient::Client& client) {
    if (!url_) return {};
    return Take(client.Get(*url_, Processor()));
  }

 private:
  const bool incidents_;
  std::optional<std::string> url_;
  SummaryRead summary_;
  OverallRead overall_;
};

// The status document on its own.
Overall FetchOverall(const ReadContext& ctx) {
  auto url = utils::WithPath(ctx.target, kStatusPath);
  if (!url) return {};
  OverallRead read;
  return read.Take(ctx.client.Get(*url, read.Processor()));
}

}  // namespace

utils::Status DecodeAtlassianDocument(std::string_view body, AtlassianDocument& out,
                                      AtlassianDecodeInfo* info) {
  AtlassianDecodeInfo scratch;
  Decoder decoder(out, info != nullptr ? *info : scratch);
  return DecodeJson(body, &decoder);
}

bool ShouldDecodeJSON(const httpclient::Response& response) {
  if (response.status < 200 || response.status > 299 || response.status == 204) return false;
  const auto type = response.headers.Get("Content-Type");
  return type.has_value() && httpclient::IsJSONContentType(*type);
}

StatusCode AtlassianComponentStatus(std::string_view status) {
  if (status == "operational") return 1;
  if (status == "under_maintenance") return 2;
  if (status == "degraded_performance") return 3;
  if (status == "partial_outage") return 4;
  if (status == "major_outage") return 5;
  return 0;
}

StatusCode AtlassianIndicatorStatus(std::string_view indicator) {
  if (indicator == "none") return 1;
  if (indicator == "maintenance") return 2;
  if (indicator == "minor") return 3;
  if (indicator == "major") return 4;
  if (indicator == "critical") return 5;
  return 0;
}

utils::Result<PageReading> ReadAtlassian(const ReadContext& ctx) {
  logger::Info("Fetching StatusPage.io page", "url", TargetText(ctx.target));
  auto url = utils::WithPath(ctx.target, kComponentsPath);
  if (!url) return utils::Errorf("failed to parse URL: %w", url.Error());

  // A real page's components document leaves the overall state (and the
  // incidents) to a second document, which does not depend on the first:
  // asked for together with it, it costs no round trip more. That is done
  // for a page whose last read needed it; what it gives is used only if the
  // components document reads as the engine's. Otherwise it is asked for
  // once the first has shown it is wanted.
  SecondRead second(ctx);
  const bool together = ctx.second_document_expected && second.Url().has_value();

  AtlassianDocument page;
  AtlassianDecodeInfo info;
  bool decoded = false;
  auto process = [&](const httpclient::Response& r) -> utils::Status {
    page = AtlassianDocument{};
    info = AtlassianDecodeInfo{};
    if (!ShouldDecodeJSON(r)) return {};
    if (auto status = DecodeAtlassianDocument(r.body, page, &info); !status.Ok()) return status;
    decoded = true;
    return {};
  };
  Second got;
  auto res = [&]() -> utils::Result<httpclient::Response> {
    if (!together) return ctx.client.Get(*url, process);
    auto [first, other] = ctx.client.DoBoth({httpclient::Method::kGet, *url}, process,
                                            {httpclient::Method::kGet, *second.Url()},
                                            second.Processor());
    got = second.Take(other);
    return std::move(first);
  }();
  if (!res) {
    logger::Error(logger::Fields{{"error", res.Error()}}, "Error fetching status page");
    return res.Error();
  }
  const bool needs_overall = decoded && !info.has_status;
  const bool wants_second = decoded && (ctx.options.incidents || needs_overall);
  if (!together && wants_second) got = second.Fetch(ctx.client);

  PageReading reading;
  reading.engine_matched = decoded && !page.components.empty();
  // The components document of a real page leaves the overall state to
  // status.json; without it every page would read as Unknown.
  std::string indicator = page.status.indicator;
  reading.second_document = wants_second;
  if (decoded && ctx.options.incidents) {
    // The summary stands in for the status document: with it, incidents
    // cost no request more than the overall state did.
    Summary& summary = got.summary;
    if (summary.error) EventsFailed(reading, *summary.error);
    if (summary.there) {
      reading.events = std::move(summary.events);
      if (needs_overall && summary.has_status) indicator = summary.indicator;
    }
    if (needs_overall && !(summary.there && summary.has_status)) {
      indicator = OverallIndicator(FetchOverall(ctx), &reading.parse_failures);
    }
  } else if (needs_overall) {
    indicator = OverallIndicator(std::move(got.overall), &reading.parse_failures);
  }

  reading.service = std::move(page.page.name);
  reading.components.reserve(page.components.size());
  for (auto& component : page.components) {
    reading.components.push_back(
        {std::move(component.name), AtlassianComponentStatus(component.status)});
  }
  reading.overall = AtlassianIndicatorStatus(indicator);
  logger::Info("Fetched StatusPage.io page", "url", TargetText(ctx.target), "duration",
               utils::DurationText(res->timing.total));
  return reading;
}

}  // namespace metrics
