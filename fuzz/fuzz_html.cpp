// The HTML document and its selectors: a selector and a page, both from the
// fuzzer, queried and read the way the page readers do.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "check.h"
#include "html/document.h"
#include "html/selector.h"
#include "html/text.h"

namespace {

// Small budgets keep one input cheap; the limits are part of what is tested.
html::ParseLimits FuzzLimits() {
  html::ParseLimits limits;
  limits.max_memory_bytes = 32 * 1024 * 1024;
  limits.max_duration = std::chrono::seconds(2);
  return limits;
}

void CheckText(const html::Selection& s, std::size_t max) {
  const std::string all = s.Text();
  FUZZ_CHECK(html::IsValidUtf8(all));
  const std::string cut = s.Text(max);
  // A bounded text is the longest whole-character prefix that fits.
  FUZZ_CHECK(cut.size() <= max);
  FUZZ_CHECK(cut == html::CutUtf8(all, max));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string selector = in.ConsumeRandomLengthString(128);
  const std::string inner = in.ConsumeRandomLengthString(64);
  const std::size_t max = in.ConsumeIntegralInRange<std::size_t>(0, 64);
  const std::string page = in.ConsumeRemainingBytesAsString();

  auto parsed = html::Selector::Parse(selector);
  if (parsed.Ok()) {
    FUZZ_CHECK(parsed->Text() == selector);
    FUZZ_CHECK(!parsed->Compounds().empty());
    FUZZ_CHECK(parsed->Compounds().size() <= html::Selector::kMaxCompounds);
  }

  auto doc = html::Document::Parse(page, FuzzLimits());
  if (!doc.Ok()) return 0;
  const html::Selection root = doc->Root();
  FUZZ_CHECK(root.Size() == 1);
  CheckText(root, max);

  const html::Selection found = root.Find(selector);
  // An invalid selector finds nothing; a valid one finds the same by text
  // or parsed.
  if (!parsed.Ok()) {
    FUZZ_CHECK(found.Empty());
  } else {
    FUZZ_CHECK(root.Find(*parsed).Size() == found.Size());
  }
  const std::size_t below_root = root.Find(inner).Size();
  // A few elements say as much as all of them, at a bounded cost per input.
  std::size_t checked = 0;
  for (const html::Selection el : found) {
    if (++checked > 16) break;
    FUZZ_CHECK(el.Size() == 1);
    FUZZ_CHECK(!el.Name().empty());
    CheckText(el, max);
    if (auto cls = el.Attr("class")) (void)cls->size();
    // Results of results have the same form; below one element there are
    // never more matches than below the whole document.
    const html::Selection below = el.Find(inner);
    FUZZ_CHECK(below.Size() <= below_root);
    CheckText(below.First(), max);
  }
  FUZZ_CHECK(found.At(found.Size()).Empty());
  FUZZ_CHECK(found.First().Size() == (found.Empty() ? 0U : 1U));
  CheckText(found, max);
  return 0;
}
