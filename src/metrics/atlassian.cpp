// The Atlassian Statuspage reader: the JSON components document, decoded
// straight from the response body into the record (no document tree, so the
// memory a reply can take is the record itself), then turned into gauges.

#include "metrics/atlassian.h"

#include <cstdint>
#include <exception>
#include <iterator>
#include <nlohmann/json.hpp>

#include "httpclient/mediatype.h"
#include "logger/logger.h"
#include "metrics/statuspage.h"
#include "metrics/url.h"
#include "utils/duration.h"

namespace metrics {
namespace {

constexpr std::string_view kComponentsPath = "/api/v2/components.json";
// Where the page's overall state lives when the components document leaves
// it out.
constexpr std::string_view kStatusPath = "/api/v2/status.json";

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// does not start with one (overlong forms, surrogates and code points above
// U+10FFFF are ill-formed).
std::size_t validSequenceLength(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint32_t cp;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at the start of `s`, or -1.
int escapedUnit(std::string_view s) {
  if (s.size() < 6 || s[0] != '\\' || s[1] != 'u') return -1;
  int v = 0;
  for (std::size_t i = 2; i < 6; ++i) {
    const int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The body as the JSON parser should see it: every byte that is not part of
// well-formed UTF-8 becomes U+FFFD, and so does a surrogate escape that is not
// half of a pair. The parser refuses both, while a page with one broken name
// should still be read. Works a few bytes at a time, so the body is never
// copied.
class SanitizedInput {
 public:
  explicit SanitizedInput(std::string_view in) : in_(in) {}

  bool AtEnd() {
    if (pos_ == len_) refill();
    return pos_ == len_;
  }
  const char& Current() const { return buf_[pos_]; }
  void Advance() { ++pos_; }

 private:
  void emit(std::string_view bytes) {
    for (char c : bytes) buf_[len_++] = c;
  }

  void refill() {
    pos_ = len_ = 0;
    if (at_ >= in_.size()) return;
    const std::string_view rest = in_.substr(at_);
    const char c = rest[0];
    if (static_cast<unsigned char>(c) >= 0x80) {
      const std::size_t n = validSequenceLength(rest);
      if (n == 0) {
        emit(kReplacement);
        at_ += 1;
      } else {
        emit(rest.substr(0, n));
        at_ += n;
      }
      return;
    }
    if (!in_string_) {
      if (c == '"') in_string_ = true;
      emit(rest.substr(0, 1));
      at_ += 1;
      return;
    }
    if (c == '"') {
      in_string_ = false;
    } else if (c == '\\' && rest.size() > 1 && rest[1] == 'u') {
      const int unit = escapedUnit(rest);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = escapedUnit(rest.substr(6));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          emit(rest.substr(0, 12));
          at_ += 12;
        } else {
          emit("\\uFFFD");
          at_ += 6;
        }
        return;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        emit("\\uFFFD");
        at_ += 6;
        return;
      }
      // Any other escape, well-formed or not, is the parser's to judge.
      emit(rest.substr(0, 2));
      at_ += 2;
      return;
    } else if (c == '\\' && rest.size() > 1 && static_cast<unsigned char>(rest[1]) < 0x80) {
      // Keeps an escaped quote from ending the string here.
      emit(rest.substr(0, 2));
      at_ += 2;
      return;
    }
    emit(rest.substr(0, 1));
    at_ += 1;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  bool in_string_ = false;
  char buf_[12] = {};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// True when the body holds something SanitizedInput would change: a byte
// outside well-formed UTF-8 or a \u escape in the surrogate range. Most pages
// hold neither and are parsed straight from memory, several times faster than
// through the byte-at-a-time repair. Errs on the side of repairing: an escaped
// backslash before "ud" also takes the slow path, which reads it the same.
bool needsSanitizing(std::string_view body) {
  for (std::size_t i = 0; i < body.size();) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c < 0x80) {
      if (c == '\\' && i + 2 < body.size() && body[i + 1] == 'u' &&
          (body[i + 2] == 'd' || body[i + 2] == 'D')) {
        return true;
      }
      ++i;
      continue;
    }
    const std::size_t n = validSequenceLength(body.substr(i));
    if (n == 0) return true;
    i += n;
  }
  return false;
}

class SanitizedIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  SanitizedIterator() = default;  // the end
  explicit SanitizedIterator(SanitizedInput* in) : in_(in) {}

  const char& operator*() const { return in_->Current(); }
  SanitizedIterator& operator++() {
    in_->Advance();
    return *this;
  }
  SanitizedIterator operator++(int) {
    SanitizedIterator old = *this;
    in_->Advance();
    return old;
  }
  friend bool operator==(const SanitizedIterator& a, const SanitizedIterator& b) {
    return a.atEnd() == b.atEnd();
  }

 private:
  bool atEnd() const { return in_ == nullptr || in_->AtEnd(); }
  SanitizedInput* in_ = nullptr;
};

// Key matching without regard to letter case, as bytes.EqualFold has it:
// ASCII letters fold, and so do the two non-ASCII letters whose simple case
// folding reaches ASCII (U+017F LATIN SMALL LETTER LONG S is an s, U+212A
// KELVIN SIGN a k). `name` is lower-case ASCII.
bool keyMatches(std::string_view key, std::string_view name) {
  std::size_t i = 0;
  for (char want : name) {
    if (i >= key.size()) return false;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == want) {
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

  Decoder(AtlassianStatusPageResponse& out, AtlassianDecodeInfo& info) : out_(out), info_(info) {}

  const std::string& Error() const { return error_; }

  bool null() {
    if (skip_ > 0) return true;
    switch (takeSlot()) {
      case Slot::Components:
        out_.Components.clear();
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
          info_.hasStatus = true;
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
      out_.Components.clear();  // a repeated key replaces the list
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
        return &out_.Page.Name;
      case Slot::PageURL:
        return &out_.Page.URL;
      case Slot::ComponentName:
        return &out_.Components.back().Name;
      case Slot::ComponentDescription:
        return &out_.Components.back().Description;
      case Slot::ComponentStatus:
        return &out_.Components.back().Status;
      case Slot::Indicator:
        return &out_.Status.Indicator;
      default:
        return nullptr;
    }
  }

  bool appendComponent() {
    if (out_.Components.size() >= kMaxPageComponents) {
      error_ =
          "json: more than " + std::to_string(kMaxPageComponents) + " components in the document";
      return false;
    }
    out_.Components.emplace_back();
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

  AtlassianStatusPageResponse& out_;
  AtlassianDecodeInfo& info_;
  std::vector<Frame> frames_;
  Slot slot_ = Slot::Top;
  // Depth inside a value that no member takes.
  std::size_t skip_ = 0;
  std::string error_;
};

// The page's overall indicator from its status document; empty when that
// cannot be had, which leaves the overall state Unknown without failing the
// read.
std::string fetchOverallIndicator(const std::string& target, httpclient::Client& client,
                                  prometheus::Counter& parseFailures) {
  auto url = WithPath(target, kStatusPath);
  if (!url) return {};
  AtlassianStatusPageResponse summary;
  bool decodeFailed = false;
  auto res = client.Get(*url, [&](const httpclient::Response& r) -> utils::MaybeError {
    summary = AtlassianStatusPageResponse{};
    if (!ShouldDecodeJSON(r)) return std::nullopt;
    auto err = DecodeAtlassianStatusPageResponse(r.body, summary);
    decodeFailed = err.has_value();
    return err;
  });
  if (!res) {
    if (decodeFailed) parseFailures.Increment();
    logger::Warn(logger::Fields{{"error", res.error()}}, "Error fetching overall status");
    return {};
  }
  return summary.Status.Indicator;
}

}  // namespace

std::string PageLabelValue(std::string_view value) {
  // Nothing past a few bytes beyond the limit can survive the cut, and each
  // input byte gives at least one output byte, so only the head is checked.
  std::string out = ValidLabelValue(value.substr(0, kMaxPageLabelBytes + 4));
  if (out.size() > kMaxPageLabelBytes) {
    std::size_t cut = kMaxPageLabelBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

utils::MaybeError DecodeAtlassianStatusPageResponse(std::string_view body,
                                                    AtlassianStatusPageResponse& out,
                                                    AtlassianDecodeInfo* info) {
  AtlassianDecodeInfo scratch;
  Decoder decoder(out, info != nullptr ? *info : scratch);
  SanitizedInput input(body);
  try {
    const bool parsed =
        needsSanitizing(body)
            ? nlohmann::json::sax_parse(SanitizedIterator(&input), SanitizedIterator(), &decoder)
            : nlohmann::json::sax_parse(body.begin(), body.end(), &decoder);
    if (!parsed) {
      return utils::Error(decoder.Error().empty() ? "json: cannot decode the document"
                                                  : decoder.Error());
    }
  } catch (const std::exception& e) {
    return utils::Error(std::string("json: ") + e.what());
  }
  return std::nullopt;
}

bool ShouldDecodeJSON(const httpclient::Response& response) {
  if (response.status < 200 || response.status > 299 || response.status == 204) return false;
  const auto type = response.headers.Get("Content-Type");
  return type.has_value() && httpclient::IsJSONContentType(*type);
}

int statusToMetricValue(std::string_view status) {
  if (status == "operational") return 1;
  if (status == "under_maintenance") return 2;
  if (status == "degraded_performance") return 3;
  if (status == "partial_outage") return 4;
  if (status == "major_outage") return 5;
  return 0;
}

int indicatorToMetricValue(std::string_view indicator) {
  if (indicator == "none") return 1;
  if (indicator == "maintenance") return 2;
  if (indicator == "minor") return 3;
  if (indicator == "major") return 4;
  if (indicator == "critical") return 5;
  return 0;
}

utils::MaybeError StatusPage::fetchStatusPageIO(const std::string& target,
                                                httpclient::Client& client, prom::Sink& sink) {
  logger::Info("Fetching StatusPage.io page", "url", TargetText(target));
  auto url = WithPath(target, kComponentsPath);
  if (!url) return utils::Error("failed to parse URL: " + url.error().Text(), url.error());

  AtlassianStatusPageResponse page;
  AtlassianDecodeInfo info;
  bool decoded = false;
  bool decodeFailed = false;
  auto res = client.Get(*url, [&](const httpclient::Response& r) -> utils::MaybeError {
    page = AtlassianStatusPageResponse{};
    info = AtlassianDecodeInfo{};
    if (!ShouldDecodeJSON(r)) return std::nullopt;
    if (auto err = DecodeAtlassianStatusPageResponse(r.body, page, &info)) {
      decodeFailed = true;
      return err;
    }
    decoded = true;
    return std::nullopt;
  });
  if (!res) {
    // A reply that was due for decoding and did not decode is a JSON
    // failure, which the counter exists to show.
    if (decodeFailed) jsonParseFailures.Increment();
    logger::Error(logger::Fields{{"error", res.error()}}, "Error fetching status page");
    return res.error();
  }

  // The components document of a real page leaves the overall state to
  // status.json; without it every page would read as Unknown.
  std::string indicator = page.Status.Indicator;
  if (decoded && !info.hasStatus)
    indicator = fetchOverallIndicator(target, client, jsonParseFailures);

  const std::string service = PageLabelValue(page.Page.Name);
  const std::string pageURL = TargetLabel(target);
  for (const auto& component : page.Components) {
    componentStatus
        .Add({{"service", service},
              {"status_page_url", pageURL},
              {"component", PageLabelValue(component.Name)}})
        .Set(statusToMetricValue(component.Status));
  }
  overallStatus.Add({{"service", service}, {"status_page_url", pageURL}})
      .Set(indicatorToMetricValue(indicator));
  sink.Write(componentStatus.Collect());
  sink.Write(overallStatus.Collect());

  logger::Info("Fetched StatusPage.io page", "url", TargetText(target), "duration",
               utils::DurationText(res->timing.total));
  return std::nullopt;
}

}  // namespace metrics
