// The Atlassian Statuspage reader: the JSON components document, decoded
// straight from the response body into the record (no document tree, so the
// memory a reply can take is the record itself).

#include "metrics/atlassian.h"

#include <cstdint>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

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

// Key matching without regard to letter case, as bytes.EqualFold has it:
// ASCII letters fold, and so do the two non-ASCII letters whose simple case
// folding reaches ASCII (U+017F LATIN SMALL LETTER LONG S is an s, U+212A
// KELVIN SIGN a k). `name` is lower-case ASCII.
bool keyMatches(std::string_view key, std::string_view name) {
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
  using json = nlohmann::json;

  Decoder(AtlassianDocument& out, AtlassianDecodeInfo& info) : out_(out), info_(info) {}

  const std::string& Error() const { return error_; }

  bool null() {
    if (skip_ > 0) return true;
    switch (takeSlot()) {
      case Slot::Components:
        out_.components.clear();
        return true;
      case Slot::ListItem:
        return appendComponent();
      default:
        return true;  // null leaves the member as it was
    }
  }
  bool boolean(bool) { return scalar("bool"); }
  bool number_integer(json::number_integer_t) { return scalar("number"); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("number"); }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar("number"); }
  bool binary(json::binary_t&) { return scalar("binary"); }

  bool string(json::string_t& value) {
    if (skip_ > 0) return true;
    const Slot slot = takeSlot();
    std::string* target = textSlot(slot);
    if (target != nullptr) {
      *target = std::move(value);
      return true;
    }
    if (slot == Slot::Ignored) return true;
    return wrongKind("string", slot);
  }

  bool start_object(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Slot slot = takeSlot();
    switch (slot) {
      case Slot::Top:
        frames_.push_back(Frame::Root);
        return true;
      case Slot::Page:
        frames_.push_back(Frame::Page);
        return true;
      case Slot::Status:
        frames_.push_back(Frame::Status);
        return true;
      case Slot::ListItem:
        if (!appendComponent()) return false;
        frames_.push_back(Frame::Component);
        return true;
      case Slot::Ignored:
        skip_ = 1;
        return true;
      default:
        return wrongKind("object", slot);
    }
  }

  bool key(json::string_t& key) {
    if (skip_ > 0) return true;
    slot_ = Slot::Ignored;
    switch (frames_.back()) {
      case Frame::Root:
        if (keyMatches(key, "page")) {
          slot_ = Slot::Page;
        } else if (keyMatches(key, "components")) {
          slot_ = Slot::Components;
        } else if (keyMatches(key, "status")) {
          slot_ = Slot::Status;
          info_.has_status = true;
        }
        break;
      case Frame::Page:
        if (keyMatches(key, "name")) {
          slot_ = Slot::PageName;
        } else if (keyMatches(key, "url")) {
          slot_ = Slot::PageURL;
        }
        break;
      case Frame::Component:
        if (keyMatches(key, "name")) {
          slot_ = Slot::ComponentName;
        } else if (keyMatches(key, "description")) {
          slot_ = Slot::ComponentDescription;
        } else if (keyMatches(key, "status")) {
          slot_ = Slot::ComponentStatus;
        }
        break;
      case Frame::Status:
        if (keyMatches(key, "indicator")) slot_ = Slot::Indicator;
        break;
      case Frame::List:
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
    slot_ = frames_.empty() ? Slot::Done : nextSlot();
    return true;
  }

  bool start_array(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Slot slot = takeSlot();
    if (slot == Slot::Components) {
      out_.components.clear();  // a repeated key replaces the list
      frames_.push_back(Frame::List);
      slot_ = Slot::ListItem;
      return true;
    }
    if (slot == Slot::Ignored) {
      skip_ = 1;
      return true;
    }
    return wrongKind("array", slot);
  }

  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    frames_.pop_back();
    slot_ = frames_.empty() ? Slot::Done : nextSlot();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // "[json.exception.parse_error.101] parse error at ..." without the tag.
    std::string_view what(ex.what());
    if (!what.empty() && what.front() == '[') {
      const std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    error_ = "json: " + std::string(what);
    return false;
  }

 private:
  enum class Frame { Root, Page, Status, List, Component };
  enum class Slot {
    Top,
    Done,
    Ignored,
    Page,
    Components,
    Status,
    ListItem,
    PageName,
    PageURL,
    ComponentName,
    ComponentDescription,
    ComponentStatus,
    Indicator,
  };

  // The slot for the value that starts now; after it, a list expects its
  // next item and an object its next key.
  Slot takeSlot() {
    const Slot slot = slot_;
    slot_ = nextSlot();
    return slot;
  }
  Slot nextSlot() const {
    if (frames_.empty()) return Slot::Done;
    return frames_.back() == Frame::List ? Slot::ListItem : Slot::Ignored;
  }

  std::string* textSlot(Slot slot) {
    switch (slot) {
      case Slot::PageName:
        return &out_.page.name;
      case Slot::PageURL:
        return &out_.page.url;
      case Slot::ComponentName:
        return &out_.components.back().name;
      case Slot::ComponentDescription:
        return &out_.components.back().description;
      case Slot::ComponentStatus:
        return &out_.components.back().status;
      case Slot::Indicator:
        return &out_.status.indicator;
      default:
        return nullptr;
    }
  }

  bool appendComponent() {
    if (out_.components.size() >= kMaxPageComponents) {
      error_ =
          "json: more than " + std::to_string(kMaxPageComponents) + " components in the document";
      return false;
    }
    out_.components.emplace_back();
    return true;
  }

  bool scalar(const char* kind) {
    if (skip_ > 0) return true;
    const Slot slot = takeSlot();
    if (slot == Slot::Ignored) return true;
    return wrongKind(kind, slot);
  }

  bool wrongKind(const char* kind, Slot slot) {
    const char* where = "the document";
    const char* want = "an object";
    switch (slot) {
      case Slot::Page:
        where = "page";
        break;
      case Slot::Status:
        where = "status";
        break;
      case Slot::Components:
        where = "components";
        want = "an array";
        break;
      case Slot::ListItem:
        where = "components[]";
        break;
      case Slot::PageName:
        where = "page.name";
        want = "a string";
        break;
      case Slot::PageURL:
        where = "page.url";
        want = "a string";
        break;
      case Slot::ComponentName:
        where = "components[].name";
        want = "a string";
        break;
      case Slot::ComponentDescription:
        where = "components[].description";
        want = "a string";
        break;
      case Slot::ComponentStatus:
        where = "components[].status";
        want = "a string";
        break;
      case Slot::Indicator:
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
  std::vector<Frame> frames_;
  Slot slot_ = Slot::Top;
  // Depth inside a value that no member takes.
  std::size_t skip_ = 0;
  std::string error_;
};

// The page's overall indicator from its status document; empty when that
// cannot be had, which leaves the overall state Unknown without failing the
// read. A document that arrives and does not decode is counted.
std::string fetchOverallIndicator(const ReadContext& ctx, std::size_t* parse_failures) {
  auto url = utils::WithPath(ctx.target, kStatusPath);
  if (!url) return {};
  AtlassianDocument summary;
  auto res = ctx.client.Get(*url, [&](const httpclient::Response& r) -> utils::Status {
    summary = AtlassianDocument{};
    if (!ShouldDecodeJSON(r)) return {};
    return DecodeAtlassianDocument(r.body, summary);
  });
  if (!res) {
    // The client hands the decoding's own error back, kind and all.
    if (res.Error().Is(utils::ErrorKind::kParse)) ++*parse_failures;
    logger::Warn(logger::Fields{{"error", res.Error()}}, "Error fetching overall status");
    return {};
  }
  return summary.status.indicator;
}

}  // namespace

utils::Status DecodeAtlassianDocument(std::string_view body, AtlassianDocument& out,
                                      AtlassianDecodeInfo* info) {
  AtlassianDecodeInfo scratch;
  Decoder decoder(out, info != nullptr ? *info : scratch);
  try {
    if (!SaxParseRepaired(body, &decoder)) {
      return utils::Error(decoder.Error().empty() ? "json: cannot decode the document"
                                                  : decoder.Error(),
                          utils::ErrorKind::kParse);
    }
  } catch (const std::exception& e) {
    return utils::Error(std::string("json: ") + e.what(), utils::ErrorKind::kParse);
  }
  return {};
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

  AtlassianDocument page;
  AtlassianDecodeInfo info;
  bool decoded = false;
  auto res = ctx.client.Get(*url, [&](const httpclient::Response& r) -> utils::Status {
    page = AtlassianDocument{};
    info = AtlassianDecodeInfo{};
    if (!ShouldDecodeJSON(r)) return {};
    if (auto status = DecodeAtlassianDocument(r.body, page, &info); !status.Ok()) return status;
    decoded = true;
    return {};
  });
  if (!res) {
    logger::Error(logger::Fields{{"error", res.Error()}}, "Error fetching status page");
    return res.Error();
  }

  PageReading reading;
  // The components document of a real page leaves the overall state to
  // status.json; without it every page would read as Unknown.
  std::string indicator = page.status.indicator;
  if (decoded && !info.has_status) indicator = fetchOverallIndicator(ctx, &reading.parse_failures);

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
