// The configuration file's YAML, decoded into both records that read it: the
// service settings and the scrape settings.

#include <cstdint>
#include <string>

#include "check.h"
#include "config/file.h"

namespace {

void CheckError(const utils::Status& status) {
  if (!status.Ok()) FUZZ_CHECK(status.Error().Text().starts_with("yaml: "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  config::ServiceKeys service = config::DefaultServiceKeys();
  bool found = true;
  auto status = config::Decode(text, service, &found);
  CheckError(status);
  // A document was found when the text parsed; type errors come only then.
  if (!status.Ok() && status.Error().Text().starts_with("yaml: unmarshal errors:")) {
    FUZZ_CHECK(found);
  }
  // Without a document, or with a syntax error, nothing is decoded.
  if (!found) FUZZ_CHECK(service == config::DefaultServiceKeys());

  config::ScrapeKeys scrape;
  bool found_too = true;
  auto status2 = config::Decode(text, scrape, &found_too);
  CheckError(status2);
  // Whether the text holds a document does not depend on the record.
  FUZZ_CHECK(found == found_too);
  if (!found_too) FUZZ_CHECK(scrape == config::ScrapeKeys{});

  // Decoding is a function of the text: once more gives the same record.
  config::ScrapeKeys again;
  auto status3 = config::Decode(text, again);
  FUZZ_CHECK(status2.Ok() == status3.Ok());
  FUZZ_CHECK(scrape == again);
  return 0;
}
