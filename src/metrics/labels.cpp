#include "metrics/labels.h"

#include "metrics/reading.h"
#include "utils/uri.h"
#include "utils/utf8.h"

namespace metrics {

std::string ValidLabelValue(std::string_view value) {
  // The same replacement as the HTML layer's, so a name reads the same
  // whichever engine it came from.
  return utils::ToValidUtf8(value);
}

std::string PageLabelValue(std::string_view value) {
  // Nothing past a few bytes beyond the limit can survive the cut, and each
  // input byte gives at least one output byte, so only the head is checked.
  const std::string out = ValidLabelValue(value.substr(0, kMaxPageLabelBytes + 4));
  return std::string(utils::CutUtf8(out, kMaxPageLabelBytes));
}

std::string EventLabelValue(std::string_view value) {
  const std::string out = ValidLabelValue(value.substr(0, kMaxEventNameBytes + 4));
  return std::string(utils::CutUtf8(out, kMaxEventNameBytes));
}

std::string TargetText(std::string_view target) { return utils::RedactPassword(target); }

std::string TargetLabel(std::string_view target) {
  return ValidLabelValue(utils::RedactPassword(target));
}

}  // namespace metrics
