#pragma once

// Texts from outside as label values and log text.

#include <string>
#include <string_view>

namespace metrics {

// Label values must be valid UTF-8; invalid bytes become U+FFFD.
std::string ValidLabelValue(std::string_view value);

// A name taken from a page as a label value: valid UTF-8, at most
// kMaxPageLabelBytes long.
std::string PageLabelValue(std::string_view value);

// An incident or maintenance name as a label value: valid UTF-8, at most
// kMaxEventNameBytes long.
std::string EventLabelValue(std::string_view value);

// The target as logs and the status_page_url label show it: its password, if
// any, redacted; requests still use the real URL.
std::string TargetText(std::string_view target);
std::string TargetLabel(std::string_view target);

}  // namespace metrics
