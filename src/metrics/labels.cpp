#include "metrics/labels.h"

#include "html/text.h"
#include "metrics/reading.h"
#include "utils/uri.h"

namespace metrics {

std::string ValidLabelValue(std::string_view value) {
  // The same replacement as the HTML layer's, so a name reads the same
  // whichever engine it came from.
  return html::ToValidUtf8(value);
}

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

std::string TargetText(std::string_view target) { return utils::RedactPassword(target); }

std::string TargetLabel(std::string_view target) {
  return ValidLabelValue(utils::RedactPassword(target));
}

}  // namespace metrics
