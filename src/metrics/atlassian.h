#pragma once

// The Atlassian Statuspage components document and how it is decoded.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "httpclient/client.h"
#include "utils/error.h"

namespace metrics {

// Bounds on what one page read may add to the collector. Series are never
// removed, and every series carries the service and component names, so a
// hostile page could otherwise grow the process without limit.
//
// A page that lists more components than this is refused as a whole.
constexpr std::size_t kMaxPageComponents = 10000;
// Names taken from a page are cut to this many bytes (at a character
// boundary) before they become label values.
constexpr std::size_t kMaxPageLabelBytes = 1024;

// `value` as a label value: valid UTF-8, at most kMaxPageLabelBytes long.
std::string PageLabelValue(std::string_view value);

struct AtlassianStatusPageResponse {
  struct PageInfo {
    std::string Name;
    std::string URL;
  };
  struct Component {
    std::string Name;
    std::string Description;
    std::string Status;
  };
  struct StatusInfo {
    std::string Indicator;
  };

  PageInfo Page;
  std::vector<Component> Components;
  StatusInfo Status;
};

// What a decode found besides the record's members.
struct AtlassianDecodeInfo {
  // The top-level object had a key that fills `Status` (any letter case),
  // whatever its value.
  bool hasStatus = false;
};

// Decodes a components (or status) document into `out`, which should start
// empty. Keys match members exactly, else without regard to letter case;
// unknown keys are skipped; null leaves a member as it is (a null list empties
// it). Invalid UTF-8 and lone surrogate escapes inside texts become U+FFFD.
// A value of the wrong JSON kind, malformed JSON, or more than
// kMaxPageComponents components fails the whole decode.
utils::MaybeError DecodeAtlassianStatusPageResponse(std::string_view body,
                                                    AtlassianStatusPageResponse& out,
                                                    AtlassianDecodeInfo* info = nullptr);

// True when the client decodes `response` at all: a 2xx other than 204 whose
// first Content-Type value names a JSON document.
bool ShouldDecodeJSON(const httpclient::Response& response);

// The engine's words on the status code scale (0 Unknown ... 6 Security
// Issue). Words compare exactly, letter case included.
int statusToMetricValue(std::string_view status);
int indicatorToMetricValue(std::string_view indicator);

}  // namespace metrics
