// The Status.io reader: a front page, as any server may send it, parsed and
// read through the reader's selectors.

#include <cstdint>
#include <string>

#include "check.h"
#include "html/text.h"
#include "metrics/atlassian.h"
#include "metrics/labels.h"
#include "metrics/statusio.h"

// Passes arbitrary bytes to the page reader as the page text. A failed read must carry a non-empty
// message. A successful one must keep the component count, the label sizes and the UTF-8 validity
// within the reader's bounds.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto page = metrics::ReadStatusIOPage(fuzz::AsText(data, size));
  if (!page.Ok()) {
    FUZZ_CHECK(!page.Error().Text().empty());
    return 0;
  }
  FUZZ_CHECK(page->components.size() <= metrics::kMaxPageComponents);

  FUZZ_CHECK(html::IsValidUtf8(page->service));
  FUZZ_CHECK(page->service.find(' ') == std::string::npos);
  FUZZ_CHECK(page->service.size() <= metrics::kMaxPageLabelBytes);
  FUZZ_CHECK(html::IsValidUtf8(page->overall));
  // Whatever text the page gives as its overall status, the mapping must land in 0 through 6.
  const int overall = metrics::StatusIOOverallStatus(page->overall);
  FUZZ_CHECK(overall >= 0 && overall <= 6);

  for (const auto& c : page->components) {
    FUZZ_CHECK(html::IsValidUtf8(c.name));
    FUZZ_CHECK(c.name.size() <= metrics::kMaxPageLabelBytes);
    // Names are trimmed.
    FUZZ_CHECK(html::TrimUnicodeSpace(c.name).size() == c.name.size());
    FUZZ_CHECK(html::IsValidUtf8(c.state));
    const int v = metrics::StatusIOComponentStatus(c.state);
    FUZZ_CHECK(v >= 0 && v <= 6);
    // Each kept name must already be in the form PageLabelValue produces, so passing it through
    // again changes nothing.
    FUZZ_CHECK(metrics::PageLabelValue(c.name) == c.name);
  }
  return 0;
}
