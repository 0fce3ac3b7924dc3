// The Atlassian Statuspage components and status documents, as any server
// may send them.

#include <cstdint>
#include <string>

#include "check.h"
#include "html/text.h"
#include "metrics/atlassian.h"
#include "metrics/labels.h"

namespace {

void CheckLabel(const std::string& s) {
  FUZZ_CHECK(html::IsValidUtf8(s));
  const std::string label = metrics::PageLabelValue(s);
  FUZZ_CHECK(html::IsValidUtf8(label));
  FUZZ_CHECK(label.size() <= metrics::kMaxPageLabelBytes);
  // Nothing is lost from a label that fits.
  if (s.size() <= metrics::kMaxPageLabelBytes) FUZZ_CHECK(label == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  metrics::AtlassianDocument page;
  metrics::AtlassianDecodeInfo info;
  if (!metrics::DecodeAtlassianDocument(fuzz::AsText(data, size), page, &info).Ok()) {
    return 0;
  }
  // Whatever the bytes, every text that comes out is valid UTF-8 and makes a
  // bounded label.
  FUZZ_CHECK(page.components.size() <= metrics::kMaxPageComponents);
  CheckLabel(page.page.name);
  CheckLabel(page.page.url);
  CheckLabel(page.status.indicator);
  for (const auto& c : page.components) {
    CheckLabel(c.name);
    CheckLabel(c.description);
    CheckLabel(c.status);
    const int v = metrics::AtlassianComponentStatus(c.status);
    FUZZ_CHECK(v >= 0 && v <= 6);
  }
  const int overall = metrics::AtlassianIndicatorStatus(page.status.indicator);
  FUZZ_CHECK(overall >= 0 && overall <= 6);
  return 0;
}
