#pragma once

// The Atlassian Statuspage reader: the components document in JSON, and the
// status document when the components document leaves the overall state out.

#include <string>
#include <string_view>
#include <vector>

#include "httpclient/client.h"
#include "metrics/reading.h"
#include "utils/error.h"

namespace metrics {

// The members of the components (or status) document the reader takes.
struct AtlassianDocument {
  struct Page {
    std::string name;
    std::string url;
  };
  struct Component {
    std::string name;
    std::string description;
    std::string status;
  };
  struct Status {
    std::string indicator;
  };

  Page page;
  std::vector<Component> components;
  Status status;
};

// What a decode found besides the record's members.
struct AtlassianDecodeInfo {
  // The top-level object had a key that fills `status` (any letter case),
  // whatever its value.
  bool has_status = false;
};

// Decodes a components (or status) document into `out`, which should start
// empty. Keys match members exactly, else without regard to letter case;
// unknown keys are skipped; null leaves a member as it is (a null list empties
// it). Invalid UTF-8 and lone surrogate escapes inside texts become U+FFFD.
// A value of the wrong JSON kind, malformed JSON, or more than
// kMaxPageComponents components fails the whole decode (ErrorKind::kParse).
utils::Status DecodeAtlassianDocument(std::string_view body, AtlassianDocument& out,
                                      AtlassianDecodeInfo* info = nullptr);

// True when the client decodes `response` at all: a 2xx other than 204 whose
// first Content-Type value names a JSON document.
bool ShouldDecodeJSON(const httpclient::Response& response);

// The engine's words on the status code scale. Words compare exactly, letter
// case included.
StatusCode AtlassianComponentStatus(std::string_view status);
StatusCode AtlassianIndicatorStatus(std::string_view indicator);

// Reads the page at ctx.target. A components document that arrives and does
// not decode fails the read with ErrorKind::kParse.
utils::Result<PageReading> ReadAtlassian(const ReadContext& ctx);

}  // namespace metrics
